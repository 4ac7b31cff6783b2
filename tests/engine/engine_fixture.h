// A small fixture for engine tests: a fresh queue directory, a run time, a recording sink and
// the fake capture back end, with short engine durations.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "engine/engine.h"
#include "platform/runtime/runtime.h"
#include "queue/queue.h"
#include "support/fake_capture.h"

namespace lumarelle::testing {

inline EngineConfig short_config() {
  EngineConfig config;
  config.retry_initial = std::chrono::milliseconds(200);
  config.retry_max = std::chrono::milliseconds(1600);
  config.flush_timeout = std::chrono::milliseconds(5000);
  config.recheck = std::chrono::milliseconds(300);
  return config;
}

// Waits up to `limit` for `done()`, polling.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("lumarelle-engine-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    rt_ = runtime::Runtime::create(2, 2);
  }

  void TearDown() override {
    if (engine_) {
      // Let every drain task end (nothing queued, nothing recorded), so that no task is left
      // suspended holding the engine.
      if (engine_->status().recording) stop();
      remove_dir();
      EXPECT_TRUE(eventually([&] {
        engine_->set_token(std::nullopt);
        return engine_.use_count() == 1;
      })) << "a drain task or capture thread still holds the engine";
    }
    engine_.reset();
    rt_->shutdown();
    remove_dir();
  }

  // Removes the test directory; a drain may be removing a meeting directory at the same time.
  void remove_dir() {
    for (int i = 0; i < 10 && std::filesystem::exists(dir_); ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::filesystem::path root() const { return dir_ / "pending"; }
  Queue queue() const { return Queue(root()); }

  std::shared_ptr<Engine> make_engine(EngineConfig config = short_config()) {
    engine_ = Engine::create(queue(), rt_, sink_, capture_.factory(), config);
    return engine_;
  }

  Status stop() { return rt_->block_on(engine_->stop()); }

  // Saves a chunk of `samples` samples (values fake_sample(first..)) into the queue.
  void put_chunk(const std::string& id, uint64_t offset_ms, size_t samples, uint64_t first = 0,
                 const std::string& labels = "") {
    std::vector<int16_t> s(samples);
    for (size_t i = 0; i < samples; ++i)
      s[i] = fake_sample(first + i);
    ASSERT_TRUE(queue().save(id, offset_ms, s, labels).has_value());
  }

  std::filesystem::path dir_;
  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  FakeCapture capture_;
  std::shared_ptr<Engine> engine_;
};

inline std::vector<Status> statuses(const std::vector<SinkEvent>& events) {
  std::vector<Status> out;
  for (const auto& e : events) {
    if (e.kind == SinkEvent::Kind::Status) out.push_back(e.status);
  }
  return out;
}

}  // namespace lumarelle::testing
