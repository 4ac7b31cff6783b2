#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/queue.h"
#include "queue_test_util.h"

namespace lumarelle {
namespace {

using testing::names_in;
using testing::read_bytes;
using testing::samples_for;
using testing::ScratchDir;
using testing::write_bytes;
using namespace std::string_literals;

constexpr uint64_t kEngineCap = 199'229'440;
constexpr size_t kSixSeconds = 96'000;

std::string wav_of(const std::vector<int16_t>& samples) {
  const auto bytes = audio::encode_wav(samples);
  return {bytes.begin(), bytes.end()};
}

class MergeTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return scratch_.path() / "m"; }

  // Saves a chunk whose samples are derived from its offset; answers them.
  std::vector<int16_t> save(uint64_t offset, size_t samples = kSixSeconds,
                            std::string_view labels = "s") {
    auto s = samples_for(offset, samples);
    EXPECT_TRUE(queue_.save("m", offset, s, labels));
    return s;
  }

  static std::vector<int16_t> join(std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> all;
    for (const auto& p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  // Offsets of the merged files the merge answers.
  static std::vector<uint64_t> offsets(const std::vector<PendingMerged>& merged) {
    std::vector<uint64_t> out;
    for (const auto& m : merged)
      out.push_back(m.offset_ms);
    return out;
  }

  ScratchDir scratch_;
  Queue queue_{scratch_.path()};
};

TEST_F(MergeTest, ContiguousChunksBecomeOneMergedFile) {
  const auto a = save(0), b = save(6000), c = save(12000);
  const auto merged = queue_.merge_pending("m", kEngineCap);
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0].path, dir() / "tus-000000000000.wav");
  EXPECT_EQ((*merged)[0].state, (TusState{0, std::nullopt}));
  const std::string bytes = read_bytes((*merged)[0].path);
  EXPECT_EQ(bytes.size(), 576'044u);
  EXPECT_EQ(bytes, wav_of(join({a, b, c})));  // exactly what encode_wav of all samples gives
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"tus-000000000000.wav"});
}

TEST_F(MergeTest, GapAndOverlapBoundaries) {
  struct Case {
    uint64_t second;
    bool joins;
  };
  for (const Case c : {Case{6050, true}, Case{5950, true}, Case{6051, false}, Case{5949, false}}) {
    SCOPED_TRACE(c.second);
    ScratchDir scratch;
    Queue queue(scratch.path());
    const auto a = samples_for(1, kSixSeconds), b = samples_for(2, 800);
    ASSERT_TRUE(queue.save("m", 0, a, ""));
    ASSERT_TRUE(queue.save("m", c.second, b, ""));
    const auto merged = queue.merge_pending("m", kEngineCap);
    ASSERT_TRUE(merged);
    if (c.joins) {
      EXPECT_EQ(offsets(*merged), std::vector<uint64_t>{0});
      EXPECT_EQ(read_bytes((*merged)[0].path), wav_of(join({a, b})));
    } else {
      EXPECT_EQ(offsets(*merged), (std::vector<uint64_t>{0, c.second}));
      EXPECT_EQ(read_bytes((*merged)[1].path), wav_of(b));
    }
  }
}

TEST_F(MergeTest, CapBoundariesIncludeTheHeader) {
  struct Case {
    uint64_t cap;
    std::vector<uint64_t> groups;
  };
  const Case cases[] = {
      {384'044, {0, 12000}},        // two chunks reach the cap exactly and still join
      {384'043, {0, 6000, 12000}},  // one byte less: every chunk alone
      {100, {0, 6000, 12000}},      // every chunk above the cap: each alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    ScratchDir scratch;
    Queue queue(scratch.path());
    for (uint64_t offset : {0, 6000, 12000})
      ASSERT_TRUE(queue.save("m", offset, samples_for(offset, kSixSeconds), ""));
    const auto merged = queue.merge_pending("m", c.cap);
    ASSERT_TRUE(merged);
    EXPECT_EQ(offsets(*merged), c.groups);
    EXPECT_TRUE(queue.chunks("m").empty());
  }
}

TEST_F(MergeTest, OversizeChunkStandsAlone) {
  const auto small1 = save(0, 800), big = save(50, kSixSeconds), small2 = save(6050, 800);
  const auto merged = queue_.merge_pending("m", 100'000);
  ASSERT_TRUE(merged);
  EXPECT_EQ(offsets(*merged), (std::vector<uint64_t>{0, 50, 6050}));
  EXPECT_EQ(read_bytes((*merged)[1].path), wav_of(big));  // larger than the cap
}

TEST_F(MergeTest, FailingGroupLeavesEarlierGroupsDone) {
  const auto a = save(0), b = save(6000);
  const auto c = save(60000);
  // The second group's second chunk cannot be read: a (sparse) file longer than any WAV file
  // can be. A cap without limit lets it join the second group.
  const int fd = ::open((dir() / "000000066000.wav").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(audio::MAX_WAV_BYTES + 2)), 0);
  ::close(fd);
  constexpr uint64_t kNoCap = std::numeric_limits<uint64_t>::max();

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto failed = queue_.merge_pending("m", kNoCap);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), queue::os_error_text(EFBIG));
    EXPECT_EQ(names_in(dir()),
              (std::vector<std::string>{"000000060000.src", "000000060000.wav", "000000066000.wav",
                                        "tus-000000000000.wav"}));
  }
  EXPECT_EQ(read_bytes(dir() / "tus-000000000000.wav"), wav_of(join({a, b})));

  std::filesystem::remove(dir() / "000000066000.wav");
  const auto d = save(66000);
  const auto merged = queue_.merge_pending("m", kEngineCap);
  ASSERT_TRUE(merged);
  EXPECT_EQ(offsets(*merged), (std::vector<uint64_t>{0, 60000}));
  EXPECT_EQ(read_bytes((*merged)[1].path), wav_of(join({c, d})));
}

TEST_F(MergeTest, UndecodableChunkEndsTheCall) {
  const auto a = save(0);
  write_bytes(dir() / "000000030000.wav", "RIFF");  // below 44 bytes: counts 0 for the cap
  const auto failed = queue_.merge_pending("m", kEngineCap);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "not a RIFF/WAVE file");
  EXPECT_EQ(names_in(dir()),
            (std::vector<std::string>{"000000030000.wav", "tus-000000000000.wav"}));

  write_bytes(dir() / "000000030000.wav",
              "RIFF----WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\x3e\0\0"
              "\0\xfa\0\0\x04\0\x10\0data\0\0\0\0"s);
  EXPECT_EQ(queue_.merge_pending("m", kEngineCap).error(),
            "unsupported WAV format (1, 2 ch, 16000 Hz, 16 bit)");
}

TEST_F(MergeTest, NoChunksAnswersWaitingMergedFiles) {
  write_bytes(dir() / "tus-000000006000.wav", "x");
  write_bytes(dir() / "tus-000000000000.wav", "x");
  write_bytes(dir() / "tus-000000000000.json", R"({"offsetMs":0,"location":"L"})");
  const auto merged = queue_.merge_pending("m", kEngineCap);
  ASSERT_TRUE(merged);
  EXPECT_EQ(offsets(*merged), (std::vector<uint64_t>{0, 6000}));
  EXPECT_EQ((*merged)[0].state.location, "L");
  EXPECT_TRUE(queue_.merge_pending("absent", kEngineCap)->empty());
}

TEST_F(MergeTest, NewAudioNeverTakesTheNameOfAWaitingUpload) {
  // An upload was created for the merged file at 0; new chunks at 0 arrive (the meeting was
  // recorded again). The waiting file keeps its audio and its address; the new audio gets a
  // name of its own that still carries the offset 0.
  const auto old_audio = save(0);
  auto first = queue_.merge_pending("m", kEngineCap);
  ASSERT_TRUE(first);
  ASSERT_TRUE(queue_.save_tus_state((*first)[0], "https://h/v1/uploads/old"));

  const auto new_audio = save(0, 800);
  auto second = queue_.merge_pending("m", kEngineCap);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(read_bytes(dir() / "tus-000000000000.wav"), wav_of(old_audio));
  EXPECT_EQ((*second)[0].state, (TusState{0, "https://h/v1/uploads/old"}));
  EXPECT_EQ((*second)[1].path, dir() / "tus-0000000000000.wav");
  EXPECT_EQ((*second)[1].offset_ms, 0u);
  EXPECT_EQ((*second)[1].state, (TusState{0, std::nullopt}));
  EXPECT_EQ(read_bytes((*second)[1].path), wav_of(new_audio));

  // A state file left without its audio is not adopted by new audio either.
  queue_.remove_merged((*second)[1]);
  std::filesystem::remove(dir() / "tus-000000000000.wav");
  save(0, 10);
  auto third = queue_.merge_pending("m", kEngineCap);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].path, dir() / "tus-0000000000000.wav");
  EXPECT_EQ((*third)[0].state.location, std::nullopt);
}

}  // namespace
}  // namespace lumarelle
