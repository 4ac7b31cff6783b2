// A writer killed at any moment leaves no damaged file behind: every chunk a listing shows
// decodes whole, with its labels, and "meta.json" always parses.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "audio/wav.h"
#include "queue/queue.h"
#include "queue_test_util.h"

extern char** environ;

namespace lumarelle {
namespace {

pid_t start_writer(const std::filesystem::path& root, const std::string& id) {
  const std::string program = QUEUE_CRASH_WRITER;
  const std::string root_text = root.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(root_text.c_str()),
                  const_cast<char*>(id.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(QueueCrash, KilledWriterLeavesOnlyWholeFiles) {
  testing::ScratchDir scratch;
  const Queue queue(scratch.path());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(2'000, 60'000);
  constexpr int kRounds = 30;
  size_t chunks_checked = 0, metas_checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "m" + std::to_string(round % 3);
    const pid_t pid = start_writer(scratch.path(), id);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    for (const auto& chunk : queue.chunks(id)) {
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
  // The kills came while the writer was busy, not all before its first save.
  EXPECT_GT(chunks_checked, static_cast<size_t>(kRounds));
  EXPECT_GT(metas_checked, 0u);
  std::printf("checked %zu chunks and %zu metadata files\n", chunks_checked, metas_checked);
}

}  // namespace
}  // namespace lumarelle
