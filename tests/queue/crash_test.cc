// A writer killed at any moment leaves no damaged file behind: every chunk a listing shows
// decodes whole, with its labels, and "meta.json" always parses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "audio/wav.h"
#include "queue/queue.h"
#include "queue_test_util.h"

extern char** environ;

namespace lumarelle {
namespace {

// A running queue_crash_writer and the read end of the pipe on which it reports each save.
struct Writer {
  pid_t pid = -1;
  int reports = -1;
};

Writer start_writer(const std::filesystem::path& root, const std::string& id) {
  const std::string program = QUEUE_CRASH_WRITER;
  const std::string root_text = root.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(root_text.c_str()),
                  const_cast<char*>(id.c_str()), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  // Both ends are above 2, so the write end is never 3 itself and dup2 clears its O_CLOEXEC.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  Writer writer;
  if (::posix_spawn(&writer.pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
    writer.pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  writer.reports = fds[0];
  return writer;
}

// Waits for the writer's next report of a finished save; false when it ended instead or sent
// nothing for a minute.
bool next_report(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
}

TEST(QueueCrash, KilledWriterLeavesOnlyWholeFiles) {
  testing::ScratchDir scratch;
  const Queue queue(scratch.path());
  std::mt19937 random(12345);
  // Each round kills the writer after its k-th finished save, a random time into what it does
  // next (a save takes some milliseconds, so the kill lands anywhere in it or between saves).
  std::uniform_int_distribution<int> saves(1, 4);
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  constexpr int kRounds = 30;
  size_t chunks_checked = 0, metas_checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string id = "m";
    id += std::to_string(round % 3);
    const Writer writer = start_writer(scratch.path(), id);
    ASSERT_GT(writer.pid, 0);
    const int k = saves(random);
    for (int i = 0; i < k; ++i)
      ASSERT_TRUE(next_report(writer.reports)) << "save " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(writer.pid, SIGKILL), 0);
    ::close(writer.reports);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    const auto chunks = queue.chunks(id);
    // Every save the writer reported is listed (earlier rounds of this id may add more).
    EXPECT_GE(chunks.size(), static_cast<size_t>(k));
    for (const auto& chunk : chunks) {
      SCOPED_TRACE(chunk.path.string());
      ASSERT_EQ(chunk.size_bytes, 192'044u);
      const std::string bytes = testing::read_bytes(chunk.path);
      const auto samples = audio::decode_wav(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(samples);
      ASSERT_EQ(samples->size(), 96'000u);
      const uint64_t n = chunk.offset_ms / 6000;
      for (size_t i = 0; i < samples->size(); i += 997)
        ASSERT_EQ((*samples)[i], static_cast<int16_t>((n * 131 + i * 7) % 65536 - 32768));
      ASSERT_EQ(chunk.labels, std::string(60, "-smb"[n % 4]));
      ++chunks_checked;
    }
    if (std::filesystem::exists(scratch.path() / id / "meta.json")) {
      const auto meta = queue.meta(id);
      ASSERT_TRUE(meta.has_value());
      EXPECT_TRUE(meta->api_url.starts_with("https://api.example/"));
      ++metas_checked;
    }
  }
  EXPECT_EQ(metas_checked, static_cast<size_t>(kRounds));
  std::printf("checked %zu chunks and %zu metadata files\n", chunks_checked, metas_checked);
}

}  // namespace
}  // namespace lumarelle
