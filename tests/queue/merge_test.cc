#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue/merged_wav_writer.h"
#include "queue/queue.h"
#include "queue_test_util.h"
#include "support/bounded_child.h"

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

// A chunk that cannot be read or decoded never stops the rest: the chunks of its group before
// it become one merged file, those after it start a new one, and it is moved with its labels
// to the damaged area, where it is kept as it was. Each merge runs in a child process with a
// time limit and a limit on address space, and with file modes applying even to root.
TEST_F(MergeTest, ChunkThatCannotBeReadIsLeftOutAndSetAside) {
  const auto sparse = [](const std::filesystem::path& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  std::string stereo = "RIFF----WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\x3e\0\0"
                       "\0\xfa\0\0\x04\0\x10\0data\0\xee\x02\0"s;
  stereo.resize(192'044, '\x11');
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& chunk)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not WAV at all", [](auto& p) { write_bytes(p, std::string(192'044, '\xab')); },
       "not a RIFF/WAVE file"},
      {"four bytes", [](auto& p) { write_bytes(p, "RIFF"); }, "not a RIFF/WAVE file"},
      {"unsupported format", [&](auto& p) { write_bytes(p, stereo); },
       "unsupported WAV format (1, 2 ch, 16000 Hz, 16 bit)"},
      {"sparse, longer than any WAV file",
       [&](auto& p) { sparse(p, audio::MAX_WAV_BYTES + 2); }, "not a RIFF/WAVE file"},
      {"cannot be opened", [](auto& p) { ::chmod(p.c_str(), 0); },
       queue::os_error_text(EACCES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    Queue queue(scratch.path());
    const auto dir = scratch.path() / "m";
    std::vector<std::vector<int16_t>> audio;
    for (uint64_t offset : {0, 6000, 12000, 18000}) {
      audio.push_back(samples_for(offset, kSixSeconds));
      ASSERT_TRUE(queue.save("m", offset, audio.back(), "s"));
    }
    c.damage(dir / "000000006000.wav");
    if (HasFatalFailure()) return;
    struct stat before {};
    ASSERT_EQ(::stat((dir / "000000006000.wav").c_str(), &before), 0);
    const std::string damaged_bytes =
        before.st_size < (1 << 20) && before.st_mode & S_IRUSR ? read_bytes(dir / "000000006000.wav")
                                                                 : "";

    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      const std::string answer = testing::run_in_child(
          [&]() -> std::string {
            std::vector<DamagedChunk> damaged;
            const auto merged = queue.merge_pending("m", kEngineCap, &damaged);
            if (!merged) return "failed: " + merged.error();
            std::string out = "merged:";
            for (const auto& m : *merged)
              out += " " + std::to_string(m.offset_ms);
            out += " | damaged:";
            for (const auto& d : damaged)
              out += " " + std::filesystem::relative(d.path, scratch.path()).string() + " -> " +
                     std::filesystem::relative(d.kept_at, scratch.path()).string() + " (" +
                     d.reason + ")";
            return out;
          },
          {.file_modes_apply = true});
      // Reported by the first call only: the second finds the chunk gone from the queue.
      EXPECT_EQ(answer, call == 0 ? "merged: 0 12000 | damaged: m/000000006000.wav -> "
                                    ".damaged/m/000000006000.wav (" + c.reason + ")"
                                  : "merged: 0 12000 | damaged:");
    }
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"tus-000000000000.wav", "tus-000000012000.wav"}));
    EXPECT_EQ(read_bytes(dir / "tus-000000000000.wav"), wav_of(audio[0]));
    EXPECT_EQ(read_bytes(dir / "tus-000000012000.wav"), wav_of(join({audio[2], audio[3]})));
    const auto kept = scratch.path() / ".damaged" / "m";
    EXPECT_EQ(names_in(kept), (std::vector<std::string>{"000000006000.src", "000000006000.wav"}));
    EXPECT_EQ(read_bytes(kept / "000000006000.src"), "s");
    struct stat after {};
    ASSERT_EQ(::stat((kept / "000000006000.wav").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, moved
    EXPECT_EQ(after.st_size, before.st_size);
    if (!damaged_bytes.empty()) {
      EXPECT_EQ(read_bytes(kept / "000000006000.wav"), damaged_bytes);
    }
  }
}

// A chunk that cannot be opened only because the process is out of file descriptors says
// nothing about the chunk: the merge answers the system's text and every chunk stays queued.
TEST_F(MergeTest, OutOfDescriptorsKeepsEveryChunkQueued) {
  save(0), save(6000);
  const std::string answer = testing::run_in_child([&]() -> std::string {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // Room for the merged file's temporary, none for the chunk.
    const rlimit files{static_cast<rlim_t>(lowest_free + 1), static_cast<rlim_t>(lowest_free + 1)};
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<DamagedChunk> damaged;
    const auto merged = queue_.merge_pending("m", kEngineCap, &damaged);
    return (merged ? "merged" : "failed: " + merged.error()) + " | damaged: " +
           std::to_string(damaged.size());
  });
  EXPECT_EQ(answer, "failed: " + queue::os_error_text(EMFILE) + " | damaged: 0");
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"000000000000.src", "000000000000.wav",
                                                       "000000006000.src", "000000006000.wav"}));
}

// A chunk that fails part-way leaves nothing of itself in the merged file: the writer drops
// the samples it appended.
TEST(MergedWavWriter, RewindDropsTheSamplesAfterThePoint) {
  ScratchDir scratch;
  const auto path = scratch.path() / "tus-000000000000.wav";
  auto writer = queue::MergedWavWriter::create(path);
  ASSERT_TRUE(writer) << writer.error();
  const auto a = samples_for(1, 1000), b = samples_for(2, 700), c = samples_for(3, 300);
  ASSERT_TRUE(writer->append(a));
  ASSERT_TRUE(writer->append(b));
  ASSERT_TRUE(writer->rewind(a.size()));
  EXPECT_EQ(writer->samples(), a.size());
  ASSERT_TRUE(writer->append(c));
  ASSERT_TRUE(writer->commit());
  std::vector<int16_t> both = a;
  both.insert(both.end(), c.begin(), c.end());
  EXPECT_EQ(read_bytes(path), wav_of(both));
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
