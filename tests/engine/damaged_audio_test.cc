// One damaged file never holds back the rest of a meeting's audio, and nothing at a temporary
// name blocks or redirects a write: the engine against the API stand-in, with a chunk that
// cannot be read or decoded or is not the program's own WAV form, a damaged area that cannot
// take it (a file, a link, no write permission), names there already taken, a FIFO, a link or
// a directory at a temporary name, a huge sparse file under a chunk's name, or a disk whose
// directory flushes fail. Each case runs the whole engine in a forked child with a time limit
// and a limit on address space, so that a hang or an unbounded read fails the case instead of
// the run: two upload passes made directly, then the meeting's drain task until it ends. The
// parent then checks what reached the server after each pass and in all, what the page was
// told, and everything left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "engine/engine_fixture.h"
#include "queue/atomic_file.h"
#include "support/api_standin.h"
#include "support/bounded_child.h"

namespace lumarelle {
namespace {

namespace fs = std::filesystem;
using testing::ApiStandin;
using testing::eventually;
using testing::fake_sample;
using namespace std::string_literals;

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

const fs::path kDamaged = "000000002000.wav";

struct Case {
  std::string name = {};
  Meeting meeting = Meeting::Live;
  // Puts the odd entry in place: `root` is the queue root, whose meeting "m" holds chunks at
  // 0 ... 4000 of one second each with labels (unless recording), `outside` a directory
  // a link may point into.
  std::function<void(const fs::path& root, const fs::path& outside)> setup = {};
  // The reason in the report of the chunk at 2000 ms; empty when no chunk is damaged.
  std::string reason = {};
  // Where that chunk ends up, from the queue root, and why it could not be moved to the
  // damaged area (empty when it was).
  std::string kept = (".damaged/m" / kDamaged).string();
  std::string move_error = {};
  // Everything under the queue root afterwards ("/" after a directory, "@" after a link).
  std::vector<std::string> on_disk = {};
  // The outcomes of the two direct passes, and how many files the server had after each.
  std::string passes = "Idle Idle";
  std::string received_after_passes = {};
  // Reports besides the damaged chunk's.
  std::vector<std::string> other_errors = {};
  int directory_flush_error = 0;  // makes every directory flush fail with it in the child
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

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A chunk's full size, but not the WAV form (a damaged disk block).
void garble(const fs::path& root) {
  write_file(root / "m" / kDamaged, std::string(32'044, '\xab'));
}

// A second of 48 kHz stereo 16-bit WAV, as another program writes it.
std::string foreign_wav() {
  std::string b =
      "RIFF....WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0"
      "data\0\xee\x02\0"s;
  const uint32_t riff = 36 + 192'000;
  for (int i = 0; i < 4; ++i)
    b[4 + i] = static_cast<char>(riff >> (8 * i));
  b.resize(44 + 192'000, '\x11');
  return b;
}

// The names under `dir`, sorted: "/" after a directory, "@" after a link (never followed).
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      name += "@";
    } else if (it->is_directory()) {
      name += "/";
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The content of every regular file under `dir` but inside `skip`, by name; links are not
// followed.
std::map<std::string, std::string> contents(const fs::path& dir, const fs::path& skip) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(it->symlink_status())) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[it->path().lexically_relative(dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

const std::vector<std::string> kMovedAside = {
    ".damaged/", ".damaged/m/", ".damaged/m/000000002000.src", ".damaged/m/000000002000.wav"};
const std::string kStranded = "m/000000002000.wav";

std::vector<Case> cases() {
  // A link opened as a directory without following it: "Not a directory".
  const std::string enotdir = std::strerror(ENOTDIR);
  const std::string eacces = std::strerror(EACCES);
  return {
      {.name = "EndedMeetingWithADamagedChunkInTheMiddle",
       .meeting = Meeting::Ended,
       .setup = [](auto& root, auto&) { garble(root); },
       .reason = "not a RIFF/WAVE file",
       .on_disk = kMovedAside,
       .received_after_passes = "2 2"},
      {.name = "EndedMeetingWithAFourByteChunk",
       .meeting = Meeting::Ended,
       .setup = [](auto& root, auto&) { write_file(root / "m" / kDamaged, "RIFF"); },
       .reason = "not a RIFF/WAVE file",
       .on_disk = kMovedAside,
       .received_after_passes = "2 2"},
      {.name = "EndedMeetingWithAnUnreadableChunk",
       .meeting = Meeting::Ended,
       .setup = [](auto& root, auto&) { ::chmod((root / "m" / kDamaged).c_str(), 0); },
       .reason = eacces,
       .on_disk = kMovedAside,
       .received_after_passes = "2 2",
       .file_modes_apply = true},
      {.name = "LiveMeetingWithAnUnreadableChunk",
       .meeting = Meeting::Live,
       .setup = [](auto& root, auto&) { ::chmod((root / "m" / kDamaged).c_str(), 0); },
       .reason = eacces,
       .on_disk = kMovedAside,
       .received_after_passes = "4 4",
       .file_modes_apply = true},
      {.name = "LiveMeetingWithAGarbageChunk",
       .meeting = Meeting::Live,
       .setup = [](auto& root, auto&) { garble(root); },
       .reason = "not a RIFF/WAVE file",
       .on_disk = kMovedAside,
       .received_after_passes = "4 4"},
      {.name = "LiveMeetingWithAZeroLengthChunk",
       .meeting = Meeting::Live,
       .setup = [](auto& root, auto&) { write_file(root / "m" / kDamaged, ""); },
       .reason = "not a RIFF/WAVE file",
       .on_disk = kMovedAside,
       .received_after_passes = "4 4"},
      {.name = "LiveMeetingWithAStereoChunkAt48kHz",
       .meeting = Meeting::Live,
       .setup = [](auto& root, auto&) { write_file(root / "m" / kDamaged, foreign_wav()); },
       .reason = "unsupported WAV format (1, 2 ch, 48000 Hz, 16 bit)",
       .on_disk = kMovedAside,
       .received_after_passes = "4 4"},
      {.name = "EndedMeetingWithAHugeSparseChunk",
       .meeting = Meeting::Ended,
       .setup = [](auto& root, auto&) { make_sparse(root / "m" / kDamaged, kHugeBytes); },
       .reason = "not a RIFF/WAVE file",
       .on_disk = kMovedAside,
       .received_after_passes = "2 2",
       .bounded_memory = true},
      {.name = "LiveMeetingWithAHugeSparseChunk",
       .meeting = Meeting::Live,
       .setup = [](auto& root, auto&) { make_sparse(root / "m" / kDamaged, kHugeBytes); },
       .reason = std::strerror(EFBIG),
       .on_disk = kMovedAside,
       .received_after_passes = "4 4",
       .bounded_memory = true},
      // Names in the damaged area already taken: the chunk and its labels go together to the
      // first stem free for both, and nothing there is replaced.
      {.name = "LiveMeetingWhoseDamagedNamesAreTaken",
       .meeting = Meeting::Live,
       .setup =
           [](auto& root, auto&) {
             fs::create_directories(root / ".damaged" / "m");
             write_file(root / ".damaged" / "m" / "000000002000.wav", "earlier audio");
             write_file(root / ".damaged" / "m" / "000000002000-1.src", "earlier labels");
             garble(root);
           },
       .reason = "not a RIFF/WAVE file",
       .kept = ".damaged/m/000000002000-2.wav",
       .on_disk = {".damaged/", ".damaged/m/", ".damaged/m/000000002000-1.src",
                   ".damaged/m/000000002000-2.src", ".damaged/m/000000002000-2.wav",
                   ".damaged/m/000000002000.wav"},
       .received_after_passes = "4 4"},
      // The damaged area cannot take the chunk: it stays where it is, is reported once, and
      // the meeting finishes without it; its directory stays with it.
      {.name = "LiveMeetingWithTheDamagedAreaAFile",
       .meeting = Meeting::Live,
       .setup =
           [](auto& root, auto&) {
             write_file(root / ".damaged", "not a directory");
             garble(root);
           },
       .reason = "not a RIFF/WAVE file",
       .kept = kStranded,
       .move_error = enotdir,
       .on_disk = {".damaged", "m/", "m/000000002000.src", "m/000000002000.wav", "m/meta.json"},
       .received_after_passes = "4 4"},
      {.name = "EndedMeetingWithTheDamagedAreaALink",
       .meeting = Meeting::Ended,
       .setup =
           [](auto& root, auto& outside) {
             fs::create_directory_symlink(outside, root / ".damaged");
             garble(root);
           },
       .reason = "not a RIFF/WAVE file",
       .kept = kStranded,
       .move_error = enotdir,
       .on_disk = {".damaged@", "m/", "m/000000002000.src", "m/000000002000.wav", "m/meta.json"},
       .received_after_passes = "2 2"},
      {.name = "LiveMeetingWithItsDamagedDirectoryALink",
       .meeting = Meeting::Live,
       .setup =
           [](auto& root, auto& outside) {
             fs::create_directories(root / ".damaged");
             fs::create_directory_symlink(outside, root / ".damaged" / "m");
             garble(root);
           },
       .reason = "not a RIFF/WAVE file",
       .kept = kStranded,
       .move_error = enotdir,
       .on_disk = {".damaged/", ".damaged/m@", "m/", "m/000000002000.src", "m/000000002000.wav",
                   "m/meta.json"},
       .received_after_passes = "4 4"},
      {.name = "EndedMeetingWithTheDamagedAreaReadOnly",
       .meeting = Meeting::Ended,
       .setup =
           [](auto& root, auto&) {
             fs::create_directories(root / ".damaged");
             ::chmod((root / ".damaged").c_str(), 0555);
             garble(root);
           },
       .reason = "not a RIFF/WAVE file",
       .kept = kStranded,
       .move_error = eacces,
       .on_disk = {".damaged/", "m/", "m/000000002000.src", "m/000000002000.wav", "m/meta.json"},
       .received_after_passes = "2 2",
       .file_modes_apply = true},
      {.name = "LiveMeetingWithTheQueueRootReadOnly",
       .meeting = Meeting::Live,
       .setup =
           [](auto& root, auto&) {
             garble(root);
             ::chmod(root.c_str(), 0555);
           },
       .reason = "not a RIFF/WAVE file",
       .kept = kStranded,
       .move_error = eacces,
       .on_disk = {"m/", "m/000000002000.src", "m/000000002000.wav", "m/meta.json"},
       .received_after_passes = "4 4",
       .file_modes_apply = true},
      {.name = "RecordingWithAFifoAtTheChunkTemporary",
       .meeting = Meeting::Recording,
       .setup = [](auto& root, auto&) { make_fifo(root / "m" / "000000000000.tmp"); },
       .passes = ""},
      {.name = "RecordingWithALinkAtTheChunkTemporary",
       .meeting = Meeting::Recording,
       .setup = [](auto& root,
                   auto& outside) { link_to_target(outside, root / "m" / "000000000000.tmp"); },
       .passes = ""},
      {.name = "EndedMeetingWithAFifoAtTheMergedTemporary",
       .meeting = Meeting::Ended,
       .setup = [](auto& root, auto&) { make_fifo(root / "m" / "tus-000000000000.tmp"); },
       .received_after_passes = "1 1"},
      {.name = "EndedMeetingWithALinkAtTheMergedTemporary",
       .meeting = Meeting::Ended,
       .setup = [](auto& root,
                   auto& outside) { link_to_target(outside, root / "m" / "tus-000000000000.tmp"); },
       .received_after_passes = "1 1"},
      {.name = "EndedMeetingWithADirectoryAtTheMergedTemporary",
       .meeting = Meeting::Ended,
       .setup =
           [](auto& root, auto&) {
             fs::create_directories(root / "m" / "tus-000000000000.tmp" / "left");
             write_file(root / "m" / "tus-000000000000.tmp" / "left" / "file", "x");
           },
       .received_after_passes = "1 1"},
      // The merged file is in place when the flush of its directory fails: its chunks go, the
      // failure is reported, and the next pass uploads it once.
      {.name = "EndedMeetingWhoseDirectoryFlushFails",
       .meeting = Meeting::Ended,
       .setup = [](auto&, auto&) {},
       .passes = "Backoff Idle",
       .received_after_passes = "0 1",
       .other_errors = {"could not prepare audio for upload: " + std::string(std::strerror(EIO))},
       .directory_flush_error = EIO},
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
    fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(root() / ".damaged", fs::perms::owner_all,
                    fs::perm_options::add | fs::perm_options::nofollow, ignored);
    fs::remove_all(work_, ignored);
  }

  fs::path root() const { return work_ / "pending"; }
  fs::path dir() const { return root() / "m"; }
  fs::path outside() const { return work_ / "outside"; }

  // How many files of the meeting the server has received: live posts, or tus uploads.
  size_t received(Meeting meeting) {
    return meeting == Meeting::Ended ? api_.tus_uploads().size()
                                     : api_.chunks("m", /*with_bytes=*/false).size();
  }

  // The child: an engine over the queue. From a queue left on disk, two passes made directly
  // and then the meeting's drain task; or a recording. Waits until the drain has ended, then
  // answers the passes, what the server had after each, what the page was told and the final
  // count, then the samples the fake device delivered and the growth of the peak resident
  // size.
  std::string run_engine(const Case& c) {
    testing::reset_peak_resident_size();
    const uint64_t resident_before = testing::status_bytes("VmRSS");
    if (c.directory_flush_error != 0) queue::set_directory_sync_failure(c.directory_flush_error);
    auto rt = runtime::Runtime::create(2, 2);
    auto sink = std::make_shared<testing::RecordingSink>();
    testing::FakeCapture capture;
    EngineConfig config = testing::short_config();
    config.chunk_ms = 1000;
    auto engine = Engine::create(Queue(root()), rt, sink, capture.factory(), config);
    std::string passes, received_after;
    if (c.meeting == Meeting::Recording) {
      auto started = engine->start({"m", api_.base_url(), kToken, 0});
      if (!started) return "start failed: " + started.error();
      if (!eventually([&] { return api_.stored_chunks("m").size() >= 2; }))
        return "no live chunk stored";
      rt->block_on(engine->stop());
    } else {
      engine->set_token(kToken);
      for (int pass = 0; pass < 2; ++pass) {
        const PassOutcome outcome = rt->block_on(engine->drain_pass("m"));
        constexpr const char* kNames[] = {"Idle", "Again", "Backoff", "NeedToken"};
        passes += std::string(pass == 0 ? "" : " ") + kNames[static_cast<int>(outcome)];
        received_after += (pass == 0 ? "" : " ") + std::to_string(received(c.meeting));
      }
      // The meeting's drain task, as a recording or a start-up starts it: it runs its own
      // passes and, once nothing is left to upload, ends and removes the meeting directory.
      engine->ensure_drain("m");
    }
    // The drain has ended once nothing but this function holds the engine.
    const bool finished = eventually([&] { return engine.use_count() == 1; });
    std::ostringstream out;
    out << "passes: " << passes << " | received: " << received_after << " | "
        << (finished ? "finished" : "not finished")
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
  c.setup(root(), outside());
  if (HasFatalFailure()) return;
  struct stat before {};
  if (damaged) {
    ASSERT_EQ(::stat((dir() / kDamaged).c_str(), &before), 0);
  }
  const auto files_before = contents(work_, dir());
  const auto outside_before = tree(outside());

  const std::string answer = testing::run_in_child([&] { return run_engine(c); },
                                                   {.seconds = 90,
                                                    .extra_address_space = uint64_t{1} << 30,
                                                    .file_modes_apply = c.file_modes_apply});
  std::istringstream lines(answer);
  std::string summary;
  uint64_t delivered = 0, peak_growth = 0;
  std::getline(lines, summary);
  lines >> delivered >> peak_growth;

  // What the page was told: the damaged chunk once, with its reason and where it is kept (and,
  // when it could not be moved, why), over both passes and the drain after them.
  const fs::path kept = root() / c.kept;
  std::string errors;
  if (damaged) {
    errors += " [Unreadable audio chunk left out of the upload (" + c.reason +
              "). The file is kept at " + kept.string();
    if (!c.move_error.empty())
      errors += ", since it could not be moved to " + (root() / ".damaged" / "m").string() + ": " +
                c.move_error;
    errors += "]";
  }
  for (const auto& e : c.other_errors)
    errors += " [" + e + "]";
  EXPECT_EQ(summary, "passes: " + c.passes + " | received: " + c.received_after_passes +
                         " | finished | pending: 0 | errors:" + errors);
  std::cout << "peak resident size grew by " << (peak_growth >> 10) << " KiB\n";
  if (c.bounded_memory) {
    EXPECT_LT(peak_growth, kMaxPeakGrowth);
  }

  // What reached the server: every other chunk, each holding its own stretch of audio, once.
  std::vector<std::pair<uint64_t, std::vector<int16_t>>> received;  // offset, samples
  if (c.meeting == Meeting::Ended) {
    for (const auto& up : api_.tus_uploads()) {
      EXPECT_EQ(up.offset, up.size.value_or(0)) << "incomplete upload";
      received.emplace_back(std::stoull(up.metadata.at("offsetMs")), decode(up.read_bytes()));
    }
  } else {
    for (const auto& chunk : api_.chunks("m"))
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
    expected_shape =
        damaged ? std::vector<std::string>{"0/2", "3000/2"} : std::vector<std::string>{"0/5"};
  } else {
    expected_shape = {"0/1", "1000/1", "3000/1", "4000/1"};
  }
  EXPECT_EQ(shape, expected_shape);

  // What is on disk: exactly the case's entries; the damaged file is the same file as before,
  // with its labels beside it under the same stem; every file the case put outside the
  // meeting directory is unchanged, and nothing was written through a link.
  EXPECT_EQ(tree(root()), c.on_disk);
  if (damaged) {
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    std::ifstream labels(fs::path(kept).replace_extension("src"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(labels), {}), "ssssssssss");
  }
  for (const auto& [name, bytes] : files_before) {
    std::ifstream file(work_ / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), bytes) << name;
  }
  EXPECT_EQ(tree(outside()), outside_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedAudioTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumarelle
