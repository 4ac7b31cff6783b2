// One damaged file never holds back the rest of a meeting's audio, and nothing at a temporary
// name blocks or redirects a write: the engine against the API stand-in, with a chunk that
// cannot be read or decoded, a FIFO or a link at a temporary name, or a huge sparse file under
// a chunk's name. Each case runs the whole engine in a forked child with a time limit and a
// limit on address space, so that a hang or an unbounded read fails the case instead of the
// run; the parent then checks what reached the server and what stays on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "engine/engine_fixture.h"
#include "support/api_standin.h"
#include "support/bounded_child.h"

namespace lumarelle {
namespace {

namespace fs = std::filesystem;
using testing::ApiStandin;
using testing::eventually;
using testing::fake_sample;

constexpr const char* kToken = "tok-1";
constexpr uint64_t kHugeBytes = uint64_t{3} << 30;  // a 3 GiB sparse file
// How much the child's peak resident size may grow over a case with a huge chunk: the engine's
// own threads and buffers, one piece in flight (about 8 MiB here, 23 MiB under AddressSanitizer,
// whose freed memory stays resident for a while); far below the huge file read whole.
constexpr uint64_t kMaxPeakGrowth = 48ull << 20;

enum class Meeting {
  Live,       // queued on disk, not ended: live posts
  Ended,      // queued on disk, ended: merged and uploaded over tus
  Recording,  // recorded now, posted live
};

struct Case {
  std::string name;
  Meeting meeting;
  // Puts the odd entry in place: `dir` is the meeting directory (chunks at 0 ... 4000 of one
  // second each, unless recording), `outside` a directory a link may point into.
  std::function<void(const fs::path& dir, const fs::path& outside)> setup;
  // The reason in the report of the chunk at 2000 ms; empty when no chunk is damaged.
  std::string reason;
  bool file_modes_apply = false;  // file modes apply even to root in the child
  bool bounded_memory = false;    // the peak resident size may grow by kMaxPeakGrowth at most
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

void make_fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
}

void link_to_target(const fs::path& outside, const fs::path& path) {
  std::ofstream(outside / "target") << "keep";
  fs::create_symlink(outside / "target", path);
}

void make_sparse(const fs::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

const fs::path kDamaged = "000000002000.wav";

std::vector<Case> cases() {
  return {
      {"EndedMeetingWithADamagedChunkInTheMiddle", Meeting::Ended,
       [](auto& dir, auto&) {
         // A chunk's full size, but not the WAV form (a damaged disk block).
         std::ofstream(dir / kDamaged, std::ios::trunc) << std::string(32'044, '\xab');
       },
       "not a RIFF/WAVE file"},
      {"EndedMeetingWithAFourByteChunk", Meeting::Ended,
       [](auto& dir, auto&) { std::ofstream(dir / kDamaged, std::ios::trunc) << "RIFF"; },
       "not a RIFF/WAVE file"},
      {"EndedMeetingWithAnUnreadableChunk", Meeting::Ended,
       [](auto& dir, auto&) { ::chmod((dir / kDamaged).c_str(), 0); },
       std::strerror(EACCES), true},
      {"LiveMeetingWithAnUnreadableChunk", Meeting::Live,
       [](auto& dir, auto&) { ::chmod((dir / kDamaged).c_str(), 0); },
       std::strerror(EACCES), true},
      {"EndedMeetingWithAHugeSparseChunk", Meeting::Ended,
       [](auto& dir, auto&) { make_sparse(dir / kDamaged, kHugeBytes); }, "not a RIFF/WAVE file",
       false, true},
      {"LiveMeetingWithAHugeSparseChunk", Meeting::Live,
       [](auto& dir, auto&) { make_sparse(dir / kDamaged, kHugeBytes); }, std::strerror(EFBIG),
       false, true},
      {"RecordingWithAFifoAtTheChunkTemporary", Meeting::Recording,
       [](auto& dir, auto&) { make_fifo(dir / "000000000000.tmp"); }, ""},
      {"RecordingWithALinkAtTheChunkTemporary", Meeting::Recording,
       [](auto& dir, auto& outside) { link_to_target(outside, dir / "000000000000.tmp"); }, ""},
      {"EndedMeetingWithAFifoAtTheMergedTemporary", Meeting::Ended,
       [](auto& dir, auto&) { make_fifo(dir / "tus-000000000000.tmp"); }, ""},
      {"EndedMeetingWithALinkAtTheMergedTemporary", Meeting::Ended,
       [](auto& dir, auto& outside) { link_to_target(outside, dir / "tus-000000000000.tmp"); }, ""},
  };
}

class DamagedAudioTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.running());
    api_.set_token(kToken);
    static int counter = 0;
    work_ = fs::temp_directory_path() /
            ("lumarelle-damaged-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(work_);
    fs::create_directories(outside());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  fs::path root() const { return work_ / "pending"; }
  fs::path dir() const { return root() / "m"; }
  fs::path outside() const { return work_ / "outside"; }

  // The child: an engine over the queue, from a queue left on disk or a recording, until the
  // meeting directory is gone. Answers what the page was told and the final count, then the
  // samples the fake device delivered and the growth of the peak resident size.
  std::string run_engine(Meeting meeting) {
    testing::reset_peak_resident_size();
    const uint64_t resident_before = testing::status_bytes("VmRSS");
    auto rt = runtime::Runtime::create(2, 2);
    auto sink = std::make_shared<testing::RecordingSink>();
    testing::FakeCapture capture;
    EngineConfig config = testing::short_config();
    config.chunk_ms = 1000;
    auto engine = Engine::create(Queue(root()), rt, sink, capture.factory(), config);
    if (meeting == Meeting::Recording) {
      auto started = engine->start({"m", api_.base_url(), kToken, 0});
      if (!started) return "start failed: " + started.error();
      if (!eventually([&] { return api_.stored_chunks("m").size() >= 2; }))
        return "no live chunk stored";
      rt->block_on(engine->stop());
    } else {
      engine->set_token(kToken);
      engine->resume_pending();
    }
    const bool finished = eventually([&] { return !fs::exists(dir()); });
    std::ostringstream out;
    out << (finished ? "finished" : "not finished")
        << " | pending: " << engine->status().pending_chunks << " | errors:";
    for (const auto& e : sink->errors())
      out << " [" << e << "]";
    const uint64_t peak = testing::status_bytes("VmHWM");
    out << "\n"
        << capture.delivered() << "\n"
        << (peak > resident_before ? peak - resident_before : 0);
    return out.str();
  }

  ApiStandin api_;
  fs::path work_;
};

// Samples 16 * offset onwards of the fake device: what a chunk at `offset` ms holds.
::testing::AssertionResult is_sequence(const std::vector<int16_t>& samples, uint64_t first) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != fake_sample(first + i))
      return ::testing::AssertionFailure() << "sample " << first + i << " differs";
  }
  return ::testing::AssertionSuccess();
}

std::vector<int16_t> decode(const std::vector<uint8_t>& bytes) {
  auto samples = audio::decode_wav(bytes);
  EXPECT_TRUE(samples.has_value());
  return samples.value_or(std::vector<int16_t>{});
}

TEST_P(DamagedAudioTest, NeverHoldsBackTheRest) {
  const Case& c = GetParam();
  const bool damaged = !c.reason.empty();
  if (c.meeting == Meeting::Recording) {
    fs::create_directories(dir());
  } else {
    ASSERT_TRUE(Queue(root())
                    .set_meta("m", MeetingMeta{api_.base_url(), c.meeting == Meeting::Ended})
                    .has_value());
    for (uint64_t offset = 0; offset <= 4000; offset += 1000) {
      std::vector<int16_t> samples(16000);
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = fake_sample(offset * 16 + i);
      ASSERT_TRUE(Queue(root()).save("m", offset, samples, "ssssssssss").has_value());
    }
  }
  c.setup(dir(), outside());
  if (HasFatalFailure()) return;
  struct stat before {};
  if (damaged) {
    ASSERT_EQ(::stat((dir() / kDamaged).c_str(), &before), 0);
  }

  const std::string answer = testing::run_in_child(
      [&] { return run_engine(c.meeting); },
      {.seconds = 90, .extra_address_space = uint64_t{1} << 30,
       .file_modes_apply = c.file_modes_apply});
  std::istringstream lines(answer);
  std::string summary;
  uint64_t delivered = 0, peak_growth = 0;
  std::getline(lines, summary);
  lines >> delivered >> peak_growth;

  // What the page was told: the damaged chunk once, with its reason and where it is kept.
  const fs::path kept = root() / ".damaged" / "m" / kDamaged;
  const std::string errors =
      damaged ? " [Unreadable audio chunk left out of the upload (" + c.reason +
                    "). The file is kept at " + kept.string() + "]"
              : "";
  EXPECT_EQ(summary, "finished | pending: 0 | errors:" + errors);
  std::cout << "peak resident size grew by " << (peak_growth >> 10) << " KiB\n";
  if (c.bounded_memory) {
    EXPECT_LT(peak_growth, kMaxPeakGrowth);
  }

  // What reached the server: every other chunk, each holding its own stretch of audio.
  std::vector<std::pair<uint64_t, std::vector<int16_t>>> received;  // offset, samples
  if (c.meeting == Meeting::Ended) {
    for (const auto& up : api_.tus_uploads()) {
      EXPECT_EQ(up.offset, up.size.value_or(0)) << "incomplete upload";
      received.emplace_back(std::stoull(up.metadata.at("offsetMs")), decode(up.read_bytes()));
    }
  } else {
    for (const auto& chunk : api_.stored_chunks("m"))
      received.emplace_back(std::stoull(chunk.offset_ms.value_or("0")), decode(chunk.bytes));
  }
  std::sort(received.begin(), received.end());
  std::vector<std::string> shape;  // "offset/seconds" of each file received
  uint64_t samples = 0;
  for (const auto& [offset, audio] : received) {
    shape.push_back(std::to_string(offset) + "/" + std::to_string(audio.size() / 16000));
    EXPECT_TRUE(is_sequence(audio, offset * 16)) << offset;
    samples += audio.size();
  }
  std::vector<std::string> expected_shape;
  if (c.meeting == Meeting::Recording) {
    expected_shape = shape;  // as many chunks as were recorded; their audio is checked below
    EXPECT_GE(samples, 2u * 16000);
    EXPECT_EQ(samples, delivered);
  } else if (c.meeting == Meeting::Ended) {
    expected_shape = damaged ? std::vector<std::string>{"0/2", "3000/2"}
                             : std::vector<std::string>{"0/5"};
  } else {
    expected_shape = {"0/1", "1000/1", "3000/1", "4000/1"};
  }
  EXPECT_EQ(shape, expected_shape);

  // What stays on disk: the damaged file, the same file as before, with its labels; a link's
  // target unchanged.
  EXPECT_FALSE(fs::exists(dir()));
  if (damaged) {
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    std::ifstream labels(fs::path(kept).replace_extension("src"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(labels), {}), "ssssssssss");
  } else {
    EXPECT_FALSE(fs::exists(root() / ".damaged"));
  }
  if (fs::exists(outside() / "target")) {
    std::ifstream target(outside() / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedAudioTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumarelle
