// Entries in a meeting directory that are not regular files (FIFOs, links, directories) under
// the names of queue files: listing, counting, merging and the metadata never hang, never grow
// without bound, and skip them, while every real chunk is still listed and merged. One at a
// temporary name is replaced by the write that needs the name.
//
// Each case runs in a child process with a time limit and a memory limit, so that a hang or an
// endless read fails the case instead of stopping or exhausting the test run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "audio/wav.h"
#include "queue/queue.h"
#include "queue_test_util.h"
#include "support/bounded_child.h"

namespace lumarelle {
namespace {

using testing::names_in;
using testing::samples_for;
using testing::ScratchDir;
using testing::write_bytes;

constexpr size_t kSixSeconds = 96'000;
constexpr uint64_t kCap = 199'229'440;

// Runs `body` in a child process that is killed after 20 seconds and may map at most 1 GiB
// more than it has; answers what `body` answered, or how the child ended.
std::string run_bounded(const std::function<std::string()>& body) {
  return testing::run_in_child(body, {.seconds = 20, .extra_address_space = uint64_t{1} << 30});
}

// What the queue makes of meeting "m": listings, counts, metadata, then a merge and the names
// left in the directory.
std::string observe(const Queue& queue) {
  std::ostringstream out;
  out << "chunks:";
  for (const auto& c : queue.chunks("m"))
    out << " " << c.offset_ms << "/" << c.size_bytes << "/" << c.duration_ms << "/"
        << c.labels.value_or("none");
  out << " | merged:";
  for (const auto& m : queue.merged("m"))
    out << " " << m.offset_ms << "/" << m.state.location.value_or("none");
  out << " | count: " << queue.pending_count("m") << " | total: " << queue.pending_total();
  out << " | meetings:";
  for (const auto& id : queue.meetings())
    out << " " << id;
  const auto meta = queue.meta("m");
  out << " | meta: " << (meta ? meta->api_url : "none");
  const auto merged = queue.merge_pending("m", kCap);
  out << " | merge:";
  if (!merged) out << " " << merged.error();
  for (const auto& m : merged.value_or(std::vector<PendingMerged>{}))
    out << " " << m.path.filename().string() << "/" << std::filesystem::file_size(m.path);
  out << " | left:";
  for (const auto& name : names_in(queue.root() / "m"))
    out << " " << name;
  return out.str();
}

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
}

void make_link(const std::filesystem::path& target, const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
}

TEST(QueueOddEntries, EntriesThatAreNotRegularFilesAreSkippedEverywhere) {
  // Every case starts from meeting "m" with "meta.json" and two 6-second chunks at 0 and 6000
  // with the labels "s", then adds or replaces one entry (and, where the case needs one, adds
  // a merged file "tus-000000120000.wav" of 4 bytes). The two chunks are always listed and
  // merged into one file of 384,044 bytes; the odd entry is never listed, counted, read or
  // deleted (a labels file goes with its chunk).
  using Setup =
      std::function<void(const std::filesystem::path& dir, const std::filesystem::path& outside)>;
  const auto add_merged = [](const std::filesystem::path& dir) {
    write_bytes(dir / "tus-000000120000.wav", "RIFF");
  };
  struct Case {
    const char* name;
    Setup setup;
    std::string labels_6000 = "s";  // the second chunk's labels as listed
    std::string merged = "";        // merged files listed before the merge
    int count = 2;
    std::string meta = "http://h";
    std::string left;  // names in the directory after the merge
  };
  const std::string merged_120000 = " tus-000000120000.wav/4";
  const std::vector<Case> cases = {
      {.name = "FIFO labels file",
       .setup = [](auto& dir, auto&) { make_fifo(dir / "000000006000.src"); },
       .labels_6000 = "none",
       .left = "meta.json tus-000000000000.wav"},
      {.name = "labels file linked to /dev/zero",
       .setup = [](auto& dir, auto&) { make_link("/dev/zero", dir / "000000006000.src"); },
       .labels_6000 = "none",
       .left = "meta.json tus-000000000000.wav"},
      {.name = "labels file linked to a real labels file",
       .setup =
           [](auto& dir, auto& outside) {
             write_bytes(outside / "labels.src", "mm");
             make_link(outside / "labels.src", dir / "000000006000.src");
           },
       .labels_6000 = "none",
       .left = "meta.json tus-000000000000.wav"},
      {.name = "FIFO upload state",
       .setup =
           [&](auto& dir, auto&) {
             add_merged(dir);
             make_fifo(dir / "tus-000000120000.json");
           },
       .merged = " 120000/none",
       .count = 3,
       .left = "meta.json tus-000000000000.wav tus-000000120000.json tus-000000120000.wav"},
      {.name = "upload state linked to /dev/zero",
       .setup =
           [&](auto& dir, auto&) {
             add_merged(dir);
             make_link("/dev/zero", dir / "tus-000000120000.json");
           },
       .merged = " 120000/none",
       .count = 3,
       .left = "meta.json tus-000000000000.wav tus-000000120000.json tus-000000120000.wav"},
      {.name = "chunk linked to /dev/zero",
       .setup = [](auto& dir, auto&) { make_link("/dev/zero", dir / "000000012000.wav"); },
       .left = "000000012000.wav meta.json tus-000000000000.wav"},
      {.name = "chunk linked to a real 6-second chunk",
       .setup =
           [](auto& dir, auto& outside) {
             std::filesystem::copy_file(dir / "000000000000.wav", outside / "real.wav");
             make_link(outside / "real.wav", dir / "000000012000.wav");
           },
       .left = "000000012000.wav meta.json tus-000000000000.wav"},
      {.name = "dangling link named like a chunk",
       .setup = [](auto& dir,
                   auto& outside) { make_link(outside / "missing.wav", dir / "000000012000.wav"); },
       .left = "000000012000.wav meta.json tus-000000000000.wav"},
      {.name = "directory named like a chunk",
       .setup = [](auto& dir,
                   auto&) { std::filesystem::create_directory(dir / "000000012000.wav"); },
       .left = "000000012000.wav meta.json tus-000000000000.wav"},
      {.name = "FIFO named like a chunk",
       .setup = [](auto& dir, auto&) { make_fifo(dir / "000000012000.wav"); },
       .left = "000000012000.wav meta.json tus-000000000000.wav"},
      {.name = "FIFO named like a merged file",
       .setup = [](auto& dir, auto&) { make_fifo(dir / "tus-000000120000.wav"); },
       .left = "meta.json tus-000000000000.wav tus-000000120000.wav"},
      {.name = "merged file linked to /dev/zero",
       .setup = [](auto& dir, auto&) { make_link("/dev/zero", dir / "tus-000000120000.wav"); },
       .left = "meta.json tus-000000000000.wav tus-000000120000.wav"},
      {.name = "FIFO at the merged file's temporary name",
       .setup = [](auto& dir, auto&) { make_fifo(dir / "tus-000000000000.tmp"); },
       .left = "meta.json tus-000000000000.wav"},
      {.name = "link at the merged file's temporary name",
       .setup =
           [](auto& dir, auto& outside) {
             write_bytes(outside / "target", "keep");
             make_link(outside / "target", dir / "tus-000000000000.tmp");
           },
       .left = "meta.json tus-000000000000.wav"},
      {.name = "FIFO metadata",
       .setup = [](auto& dir, auto&) { make_fifo(dir / "meta.json"); },
       .meta = "none",
       .left = "meta.json tus-000000000000.wav"},
      {.name = "metadata linked to /dev/zero",
       .setup = [](auto& dir, auto&) { make_link("/dev/zero", dir / "meta.json"); },
       .meta = "none",
       .left = "meta.json tus-000000000000.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const auto root = scratch.path() / "pending";
    const auto outside = scratch.path() / "outside";
    std::filesystem::create_directories(outside);
    Queue queue(root);
    ASSERT_TRUE(queue.set_meta("m", {"http://h", false}));
    ASSERT_TRUE(queue.save("m", 0, samples_for(0, kSixSeconds), "s"));
    ASSERT_TRUE(queue.save("m", 6000, samples_for(6000, kSixSeconds), "s"));
    c.setup(root / "m", outside);
    if (::testing::Test::HasFatalFailure()) return;

    const std::string expected =
        "chunks: 0/192044/6000/s 6000/192044/6000/" + c.labels_6000 + " | merged:" + c.merged +
        " | count: " + std::to_string(c.count) + " | total: " + std::to_string(c.count) +
        " | meetings: m | meta: " + c.meta + " | merge: tus-000000000000.wav/384044" +
        (c.merged.empty() ? "" : merged_120000) + " | left: " + c.left;
    EXPECT_EQ(run_bounded([&] { return observe(queue); }), expected);
    // A link's target is never read for audio, written through or deleted.
    for (const auto& entry : std::filesystem::directory_iterator(outside))
      EXPECT_TRUE(std::filesystem::exists(entry.path())) << entry.path();
    if (std::filesystem::exists(outside / "target")) {
      EXPECT_EQ(testing::read_bytes(outside / "target"), "keep");
    }
  }
}

// The merged file holds exactly the real chunks' audio, whatever odd entries sat beside them.
TEST(QueueOddEntries, MergedAudioIsExactlyTheRegularChunks) {
  ScratchDir scratch;
  Queue queue(scratch.path());
  const auto a = samples_for(0, kSixSeconds);
  const auto b = samples_for(6000, kSixSeconds);
  ASSERT_TRUE(queue.save("m", 0, a, "s"));
  ASSERT_TRUE(queue.save("m", 6000, b, "s"));
  const auto dir = scratch.path() / "m";
  // Between the two real chunks on the timeline: a link to a copy of the first chunk.
  std::filesystem::copy_file(dir / "000000000000.wav", scratch.path() / "copy.wav");
  make_link(scratch.path() / "copy.wav", dir / "000000003000.wav");
  make_fifo(dir / "000000006000.src");

  const std::string answer = run_bounded([&] {
    const auto merged = queue.merge_pending("m", kCap);
    if (!merged) return "merge failed: " + merged.error();
    if (merged->size() != 1) return "merged files: " + std::to_string(merged->size());
    std::vector<int16_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    const auto expected = audio::encode_wav(all);
    const std::string bytes = testing::read_bytes((*merged)[0].path);
    return std::string(bytes == std::string(expected.begin(), expected.end()) ? "same"
                                                                              : "different");
  });
  EXPECT_EQ(answer, "same");
}

}  // namespace
}  // namespace lumarelle
