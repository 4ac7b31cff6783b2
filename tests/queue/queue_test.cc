#include "queue/queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <thread>

#include "audio/wav.h"
#include "queue/atomic_file.h"
#include "queue_test_util.h"
#include "support/bounded_child.h"

namespace lumarelle {
namespace {

using testing::names_in;
using testing::read_bytes;
using testing::samples_for;
using testing::ScratchDir;
using testing::write_bytes;

class QueueTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return scratch_.path() / "data" / "pending"; }
  std::filesystem::path dir(const std::string& id) const { return root() / id; }

  ScratchDir scratch_;
  Queue queue_{root()};
};

TEST_F(QueueTest, NothingExistsUntilTheFirstWrite) {
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "data"));
  EXPECT_TRUE(queue_.meetings().empty());
  EXPECT_EQ(queue_.pending_total(), 0u);
  EXPECT_EQ(queue_.pending_count("m1"), 0u);
  EXPECT_TRUE(queue_.chunks("m1").empty());
  EXPECT_TRUE(queue_.merged("m1").empty());
  EXPECT_FALSE(queue_.meta("m1").has_value());

  ASSERT_TRUE(queue_.set_meta("m1", {"https://api", false}));
  EXPECT_TRUE(std::filesystem::is_directory(dir("m1")));
  EXPECT_EQ(read_bytes(dir("m1") / "meta.json"), R"({"apiUrl":"https://api","ended":false})");
  EXPECT_EQ(names_in(dir("m1")), std::vector<std::string>{"meta.json"});  // no temporary left

  ScratchDir other;
  Queue by_save(other.path() / "a" / "b");
  ASSERT_TRUE(by_save.save("m2", 0, samples_for(1, 10), ""));
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / "a" / "b" / "m2"));
}

TEST_F(QueueTest, SaveListRemoveCleanupLifeCycle) {
  const auto a = samples_for(1, 96000);
  ASSERT_TRUE(queue_.set_meta("m1", {"https://api", false}));
  auto saved = queue_.save("m1", 12000, a, "ssmm");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, dir("m1") / "000000012000.wav");
  ASSERT_TRUE(queue_.save("m1", 0, a, "-b"));
  ASSERT_TRUE(queue_.save("m1", 6000, samples_for(2, 800), ""));

  EXPECT_EQ(names_in(dir("m1")),
            (std::vector<std::string>{"000000000000.src", "000000000000.wav", "000000006000.wav",
                                      "000000012000.src", "000000012000.wav", "meta.json"}));
  EXPECT_EQ(read_bytes(dir("m1") / "000000012000.src"), "ssmm");
  const auto wav = audio::encode_wav(a);
  EXPECT_EQ(read_bytes(*saved), std::string(wav.begin(), wav.end()));

  auto chunks = queue_.chunks("m1");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].offset_ms, 0u);
  EXPECT_EQ(chunks[0].labels, "-b");
  EXPECT_EQ(chunks[0].size_bytes, 192044u);
  EXPECT_EQ(chunks[0].duration_ms, 6000u);
  EXPECT_EQ(chunks[1].offset_ms, 6000u);
  EXPECT_EQ(chunks[1].labels, std::nullopt);  // empty labels write no file
  EXPECT_EQ(chunks[1].duration_ms, 50u);
  EXPECT_EQ(chunks[2].offset_ms, 12000u);

  EXPECT_EQ(queue_.meetings(), std::vector<std::string>{"m1"});
  EXPECT_EQ(queue_.pending_count("m1"), 3u);
  EXPECT_EQ(queue_.pending_total(), 3u);

  queue_.cleanup("m1");  // still pending: nothing happens
  EXPECT_EQ(queue_.pending_count("m1"), 3u);

  queue_.remove(chunks[0]);
  queue_.remove(chunks[0]);  // already gone: nothing happens
  EXPECT_FALSE(std::filesystem::exists(dir("m1") / "000000000000.src"));
  queue_.remove(chunks[1]);
  EXPECT_EQ(queue_.pending_total(), 1u);
  // A labels file left without its audio keeps the meeting from nothing.
  std::filesystem::remove(chunks[2].path);
  EXPECT_TRUE(queue_.meetings().empty());
  EXPECT_EQ(queue_.pending_count("m1"), 0u);
  queue_.cleanup("m1");
  EXPECT_FALSE(std::filesystem::exists(dir("m1")));
  EXPECT_TRUE(std::filesystem::exists(root()));  // the root stays
}

TEST_F(QueueTest, ListingsReadSizesLabelsAndStateFromDisk) {
  write_bytes(dir("m") / "000000006000.wav", std::string(192044, 'x'));
  write_bytes(dir("m") / "6050.wav", std::string(1644, 'x'));
  write_bytes(dir("m") / "+7000.wav", std::string(47, 'x'));
  write_bytes(dir("m") / "8000.wav", std::string(44, 'x'));
  write_bytes(dir("m") / "9000.wav", std::string(3, 'x'));
  write_bytes(dir("m") / "6050.src", "");           // empty labels: empty text
  write_bytes(dir("m") / "8000.src", "s\xFF");      // not UTF-8: no labels
  write_bytes(dir("m") / "000000006000.tmp", "x");  // never listed
  write_bytes(dir("m") / "tus-000000009000.wav", "x");
  write_bytes(dir("m") / "tus-000000009000.json", R"({"offsetMs":5,"location":"L"})");
  write_bytes(dir("m") / "tus-+1.wav", "x");
  write_bytes(dir("m") / "tus-000000000001.json", R"({"offsetMs":1,"location":"other"})");
  write_bytes(dir("m") / "tus-3.wav", "x");
  write_bytes(dir("m") / "tus-3.json", R"({"offsetMs":3,"location":"x"}x)");

  struct Want {
    uint64_t offset, duration;
    std::optional<std::string> labels;
  };
  const Want want[] = {
      {6000, 6000, {}}, {6050, 50, ""}, {7000, 0, {}}, {8000, 0, {}}, {9000, 0, {}}};
  const auto chunks = queue_.chunks("m");
  ASSERT_EQ(chunks.size(), std::size(want));
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].offset_ms, want[i].offset);
    EXPECT_EQ(chunks[i].duration_ms, want[i].duration);
    EXPECT_EQ(chunks[i].labels, want[i].labels);
  }

  const auto merged = queue_.merged("m");
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].offset_ms, 1u);  // "tus-+1.wav": its state file is "tus-+1.json", absent
  EXPECT_EQ(merged[0].state, (TusState{1, std::nullopt}));
  EXPECT_EQ(merged[1].offset_ms, 3u);  // invalid state file: as if missing
  EXPECT_EQ(merged[1].state, (TusState{3, std::nullopt}));
  EXPECT_EQ(merged[2].offset_ms, 9000u);
  EXPECT_EQ(merged[2].state_path, dir("m") / "tus-000000009000.json");
  EXPECT_EQ(merged[2].state, (TusState{5, "L"}));  // the record as read

  EXPECT_EQ(queue_.pending_count("m"), 8u);
  EXPECT_EQ(queue_.pending_total(), 8u);
}

TEST(QueueDuration, HugeFileSizesDoNotOverflow) {
  // A sparse file far beyond any recording: its duration is still samples * 1000 / 16000,
  // without the intermediate product wrapping around. Only file systems that take files of
  // this size (tmpfs does) can run this.
  const uint64_t size = (uint64_t{1} << 62) + 44;  // 2^61 samples
  for (const char* base : {"/dev/shm", ""}) {
    const auto dir =
        base[0] != '\0' ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string pattern = (dir / "queue-huge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) continue;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directory(root / "m");
    const int fd = ::open((root / "m" / "000000000000.wav").c_str(), O_WRONLY | O_CREAT, 0644);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) ::close(fd);
    if (sized) {
      const auto chunks = Queue(root).chunks("m");
      std::filesystem::remove_all(root);
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].size_bytes, size);
      EXPECT_EQ(chunks[0].duration_ms, uint64_t{1} << 57);
      return;
    }
    std::filesystem::remove_all(root);
  }
  GTEST_SKIP() << "no file system here takes a file of 2^62 bytes";
}

TEST_F(QueueTest, OnlyValidMeetingDirectoriesWithAudioAreListed) {
  write_bytes(dir("a.b") / "000000000000.wav", "x");  // no valid id
  write_bytes(dir("only-meta") / "meta.json", R"({"apiUrl":"x"})");
  write_bytes(dir("only-meta") / "000000000000.src", "s");
  write_bytes(dir("only-meta") / "tus-000000000000.json", R"({"offsetMs":0})");
  write_bytes(root() / "000000000000.wav", "x");  // a plain file in the root
  write_bytes(dir("merged-only") / "tus-000000000000.wav", "x");
  write_bytes(scratch_.path() / "elsewhere" / "5.wav", "x");
  std::filesystem::create_directory_symlink(scratch_.path() / "elsewhere", dir("linked"));

  auto ids = queue_.meetings();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"linked", "merged-only"}));
  EXPECT_EQ(queue_.pending_total(), 2u);
  EXPECT_EQ(queue_.pending_count("a.b"), 0u);
  EXPECT_TRUE(queue_.chunks("a.b").empty());

  queue_.cleanup("a.b");  // invalid id: untouched
  EXPECT_TRUE(std::filesystem::exists(dir("a.b")));
  queue_.cleanup("only-meta");
  EXPECT_FALSE(std::filesystem::exists(dir("only-meta")));
}

TEST_F(QueueTest, InvalidIdsTouchNothing) {
  for (const std::string id : {"", "../x", "a.b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(queue_.save(id, 0, samples_for(1, 4), "s").error(), "invalid meeting id");
    EXPECT_EQ(queue_.set_meta(id, {"x", false}).error(), "invalid meeting id");
    EXPECT_EQ(queue_.mark_ended(id).error(), "invalid meeting id");
    EXPECT_EQ(queue_.merge_pending(id, 1000).error(), "invalid meeting id");
    EXPECT_FALSE(queue_.meta(id).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(QueueTest, MetaAndMarkEnded) {
  EXPECT_TRUE(queue_.mark_ended("fresh"));
  EXPECT_EQ(read_bytes(dir("fresh") / "meta.json"), R"({"apiUrl":"","ended":true})");

  write_bytes(dir("m") / "meta.json", R"({"apiUrl":"x"})");
  EXPECT_EQ(queue_.meta("m"), (MeetingMeta{"x", false}));
  write_bytes(dir("m") / "meta.json", R"({"ended":true,"apiUrl":"https://a/é","more":1})");
  ASSERT_TRUE(queue_.mark_ended("m"));
  EXPECT_EQ(read_bytes(dir("m") / "meta.json"), R"({"apiUrl":"https://a/é","ended":true})");

  write_bytes(dir("m") / "meta.json", R"({"ended":true})");  // no "apiUrl": invalid
  EXPECT_FALSE(queue_.meta("m").has_value());
  ASSERT_TRUE(queue_.mark_ended("m"));
  EXPECT_EQ(queue_.meta("m"), (MeetingMeta{"", true}));
  EXPECT_EQ(names_in(dir("m")), std::vector<std::string>{"meta.json"});
}

TEST_F(QueueTest, SaveTusStateWritesBesideTheMergedFile) {
  write_bytes(dir("m") / "tus-+7.wav", "x");
  auto merged = queue_.merged("m");
  ASSERT_EQ(merged.size(), 1u);
  ASSERT_TRUE(queue_.save_tus_state(merged[0], "https://h/v1/uploads/1"));
  EXPECT_EQ(read_bytes(dir("m") / "tus-+7.json"),
            R"({"offsetMs":7,"location":"https://h/v1/uploads/1"})");
  EXPECT_EQ(queue_.merged("m")[0].state, (TusState{7, "https://h/v1/uploads/1"}));

  queue_.remove_merged(merged[0]);
  queue_.remove_merged(merged[0]);
  EXPECT_TRUE(names_in(dir("m")).empty());
}

TEST_F(QueueTest, FailedWriteKeepsTargetAndLeavesTemporary) {
  ASSERT_TRUE(queue_.save("m", 6000, samples_for(1, 10), "s"));
  // A leftover temporary is simply overwritten by the next save of that offset.
  write_bytes(dir("m") / "000000006000.tmp", "stale");
  ASSERT_TRUE(queue_.save("m", 6000, samples_for(2, 10), "b"));
  EXPECT_FALSE(std::filesystem::exists(dir("m") / "000000006000.tmp"));

  // The rename cannot replace a non-empty directory: the write fails after the temporary is
  // complete; the labels already renamed stay, without audio.
  std::filesystem::create_directories(dir("m") / "000000012000.wav" / "blocker");
  auto failed = queue_.save("m", 12000, samples_for(3, 10), "m");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(read_bytes(dir("m") / "000000012000.src"), "m");
  const auto wav = audio::encode_wav(samples_for(3, 10));
  EXPECT_EQ(read_bytes(dir("m") / "000000012000.tmp"), std::string(wav.begin(), wav.end()));
  EXPECT_TRUE(std::filesystem::is_directory(dir("m") / "000000012000.wav" / "blocker"));

  EXPECT_FALSE(queue::write_atomic(scratch_.path() / "missing" / "x.json", {}).has_value());
}

// Whatever stands at a save's temporary name is replaced, never opened: a FIFO would block the
// write for ever, and a link would let it write through to its target. Each case runs in a
// child with a time limit, so that a write that blocks fails the case.
TEST_F(QueueTest, SaveReplacesWhateverStandsAtTheTemporaryName) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& temporary)> setup;
  };
  const auto target = scratch_.path() / "target";
  const std::vector<Case> cases = {
      {"FIFO", [](auto& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0) << std::strerror(errno); }},
      {"link to a file outside", [&](auto& t) { std::filesystem::create_symlink(target, t); }},
      {"dangling link", [&](auto& t) { std::filesystem::create_symlink(target / "no", t); }},
      {"link to /dev/null", [](auto& t) { std::filesystem::create_symlink("/dev/null", t); }},
      {"empty directory", [](auto& t) { std::filesystem::create_directory(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir("m"));
    std::filesystem::create_directories(dir("m"));
    write_bytes(target, "keep");
    const auto temporary = dir("m") / "000000006000.tmp";
    c.setup(temporary);
    if (HasFatalFailure()) return;
    const auto samples = samples_for(6, 1600);
    const std::string answer = testing::run_in_child([&]() -> std::string {
      auto saved = queue_.save("m", 6000, samples, "ss");
      return saved ? saved->filename().string() : "failed: " + saved.error();
    });
    if (std::string(c.name) == "empty directory") {
      // Not removed (it is no file): the write fails with the system's text, the target is
      // not written, and nothing blocks.
      EXPECT_EQ(answer, "failed: " + queue::os_error_text(EISDIR));
      EXPECT_TRUE(std::filesystem::is_directory(temporary));
      continue;
    }
    EXPECT_EQ(answer, "000000006000.wav");
    const auto wav = audio::encode_wav(samples);
    EXPECT_EQ(read_bytes(dir("m") / "000000006000.wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(read_bytes(dir("m") / "000000006000.src"), "ss");
    EXPECT_EQ(names_in(dir("m")), (std::vector<std::string>{"000000006000.src", "000000006000.wav"}));
    EXPECT_EQ(read_bytes(target), "keep");
  }
}

// A chunk set aside goes, with its labels, to "<root>/.damaged/<id>/" under its own name, or a
// numbered one when that is taken; nothing there is replaced, nothing of it is listed or
// counted, and removing the meeting directory leaves it.
TEST_F(QueueTest, SetAsideKeepsTheChunkOutsideTheMeeting) {
  ASSERT_TRUE(queue_.save("m", 6000, samples_for(1, 10), "s"));
  ASSERT_TRUE(queue_.save("m", 12000, samples_for(2, 10), ""));
  auto chunks = queue_.chunks("m");
  ASSERT_EQ(chunks.size(), 2u);
  const auto first = queue_.set_aside("m", chunks[0]);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, root() / ".damaged" / "m" / "000000006000.wav");
  EXPECT_EQ(queue_.damaged_root(), root() / ".damaged");

  // The same name again (a meeting recorded again from the same offset).
  ASSERT_TRUE(queue_.save("m", 6000, samples_for(3, 10), "b"));
  const auto again = queue_.set_aside("m", queue_.chunks("m")[0]);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, root() / ".damaged" / "m" / "000000006000-1.wav");
  ASSERT_TRUE(queue_.set_aside("m", chunks[1]));

  const auto wav = [](uint64_t seed) {
    const auto bytes = audio::encode_wav(samples_for(seed, 10));
    return std::string(bytes.begin(), bytes.end());
  };
  const auto kept = root() / ".damaged" / "m";
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"000000006000-1.src", "000000006000-1.wav",
                                                      "000000006000.src", "000000006000.wav",
                                                      "000000012000.wav"}));
  EXPECT_EQ(read_bytes(kept / "000000006000.wav"), wav(1));
  EXPECT_EQ(read_bytes(kept / "000000006000.src"), "s");
  EXPECT_EQ(read_bytes(kept / "000000006000-1.wav"), wav(3));
  EXPECT_EQ(read_bytes(kept / "000000006000-1.src"), "b");

  EXPECT_EQ(queue_.pending_count("m"), 0u);
  EXPECT_EQ(queue_.pending_total(), 0u);
  EXPECT_TRUE(queue_.meetings().empty());
  queue_.cleanup("m");
  EXPECT_FALSE(std::filesystem::exists(dir("m")));
  EXPECT_EQ(read_bytes(kept / "000000012000.wav"), wav(2));
  // A file named like a chunk in the damaged area never makes it a meeting.
  write_bytes(root() / ".damaged" / "000000000000.wav", wav(4));
  EXPECT_TRUE(queue_.meetings().empty());

  // A chunk that is no longer there cannot be moved: the system's text.
  const auto gone = queue_.set_aside("m", chunks[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), queue::os_error_text(ENOENT));
}

TEST(QueueDirectorySync, FileSystemsWithoutDirectorySyncStillSucceed) {
  // Some file systems cannot flush a directory (procfs answers EINVAL, as some network and
  // FUSE file systems do): a rename done there is no failure of the write.
  EXPECT_TRUE(queue::sync_directory("/proc").has_value());
  EXPECT_FALSE(queue::sync_directory("/nonexistent-queue-dir").has_value());
}

TEST_F(QueueTest, ConcurrentMetaWritersNeverMix) {
  // The engine's start and the meeting's drain can write "meta.json" at the same moment; every
  // reader must see one writer's whole record.
  const MeetingMeta a{std::string(3000, 'a'), false};
  const MeetingMeta b{"b", true};
  ASSERT_TRUE(queue_.set_meta("m", a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      const auto meta = queue_.meta("m");
      if (!meta || (*meta != a && *meta != b)) ++bad_reads;
    }
  });
  std::thread wa([&] {
    for (int i = 0; i < 150; ++i)
      EXPECT_TRUE(queue_.set_meta("m", a));
  });
  std::thread wb([&] {
    for (int i = 0; i < 150; ++i)
      EXPECT_TRUE(queue_.set_meta("m", b));
  });
  wa.join();
  wb.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(names_in(dir("m")), std::vector<std::string>{"meta.json"});
}

}  // namespace
}  // namespace lumarelle
