// Letting go of recordings against the test's sound server: whatever moment a stream is let go
// at (in the very loop turn that connected it, once ready, after it failed, with its
// connection), once the server has answered its creation the server records nothing for it,
// the other recording goes on, and none of its callbacks reaches its former owner.
//
// The loop is driven on the test's thread, so a stream let go "while being set up" certainly
// is: the server's answer cannot be taken in before the loop runs again.
#include "platform/audio_device/retirer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "audio_device/test_loop.h"
#include "support/pulse_view.h"

namespace lumarelle::audio_device::pulse {
namespace {

using testing::TestLoop;

struct Moment {
  std::string name;
  bool source_there = true;      // false: it asks for a source the server does not have
  bool let_answer_come = false;  // the server's answer is taken in before it is let go
  bool with_connection = false;  // its connection is let go in the same turn
};

void PrintTo(const Moment& m, std::ostream* out) {
  *out << m.name;
}

pa_context* connect(TestLoop& loop) {
  pa_context* context = pa_context_new(loop.api(), "lumarelle-retirer-test");
  if (context == nullptr) return nullptr;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !loop.run_until([&] {
        return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
               pa_context_get_state(context) == PA_CONTEXT_READY;
      }) ||
      pa_context_get_state(context) != PA_CONTEXT_READY) {
    pa_context_unref(context);
    return nullptr;
  }
  return context;
}

// A recording of the default source (or of one the server does not have), at 48 kHz mono.
pa_stream* record(pa_context* context, bool source_there) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
  pa_stream* stream = pa_stream_new(context, "retirer-test", &spec, nullptr);
  if (stream == nullptr) return nullptr;
  if (pa_stream_connect_record(stream, source_there ? nullptr : "lumarelle-no-such-source", nullptr,
                               PA_STREAM_DONT_MOVE) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

// What the stream's former owner hears from it.
struct Owner {
  int calls = 0;
  static void on_state(pa_stream*, void* self) { ++static_cast<Owner*>(self)->calls; }
  static void on_read(pa_stream* stream, size_t, void* self) {
    ++static_cast<Owner*>(self)->calls;
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0)
      pa_stream_drop(stream);
  }
};

class RetirerTest : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    if (std::getenv("LUMARELLE_TEST_PULSE") == nullptr) {
      GTEST_SKIP() << "needs the test sound server (LUMARELLE_TEST_PULSE)";
    }
  }
};

TEST_P(RetirerTest, NothingLetGoRecordsOnceTheServerHasAnswered) {
  const Moment& m = GetParam();
  TestLoop loop;
  pa_context* context = connect(loop);
  ASSERT_NE(context, nullptr);
  // The recording that goes on: on the same connection, or on another one when the connection
  // is let go too.
  pa_context* other = m.with_connection ? connect(loop) : nullptr;
  pa_context* kept_on = m.with_connection ? other : context;
  ASSERT_NE(kept_on, nullptr);
  pa_stream* kept = record(kept_on, true);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(loop.run_until([&] { return pa_stream_get_state(kept) == PA_STREAM_READY; }));
  const uint32_t kept_index = pa_stream_get_index(kept);
  const std::vector<uint32_t> ours{
      pa_context_get_index(context),
      m.with_connection ? pa_context_get_index(other) : pa_context_get_index(context)};

  std::optional<Retirer> retirer;
  retirer.emplace(loop.api());
  Owner owner;
  pa_stream* stream = record(context, m.source_there);
  ASSERT_NE(stream, nullptr);
  pa_stream_set_state_callback(stream, &Owner::on_state, &owner);
  pa_stream_set_read_callback(stream, &Owner::on_read, &owner);
  // The test's own reference: it shows when the server has answered, whatever the retirer does.
  pa_stream* watched = pa_stream_ref(stream);
  if (m.let_answer_come) {
    ASSERT_TRUE(loop.run_until([&] { return pa_stream_get_state(watched) != PA_STREAM_CREATING; }));
    ASSERT_EQ(pa_stream_get_state(watched), m.source_there ? PA_STREAM_READY : PA_STREAM_FAILED);
  } else {
    ASSERT_EQ(pa_stream_get_state(watched), PA_STREAM_CREATING);
  }
  const int calls_before = owner.calls;
  retirer->retire(stream);
  if (m.with_connection) retirer->retire(context);

  // The server answers (or the connection's end does).
  ASSERT_TRUE(loop.run_until([&] { return pa_stream_get_state(watched) != PA_STREAM_CREATING; }));
  // Then nothing of ours records but the kept stream, and the retirer holds nothing more.
  std::vector<testing::ServerRecording> left;
  const bool settled = loop.run_until([&] {
    std::optional<std::vector<testing::ServerRecording>> all = testing::server_recordings();
    if (!all) return false;
    left.clear();
    for (const auto& r : *all) {
      if (r.client == ours[0] || r.client == ours[1]) left.push_back(r);
    }
    return retirer->held() == 0 && left.size() == 1 && left[0].index == kept_index;
  });
  std::string listed;
  for (const auto& r : left)
    listed += " #" + std::to_string(r.index) + " on " + r.source;
  EXPECT_TRUE(settled) << "held " << retirer->held() << "; ours on the server:" << listed
                       << " (kept #" << kept_index << ")";
  EXPECT_EQ(owner.calls, calls_before) << "a callback reached the owner after it let go";
  EXPECT_EQ(pa_stream_get_state(kept), PA_STREAM_READY);

  pa_stream_unref(watched);
  retirer.reset();
  pa_stream_disconnect(kept);
  pa_stream_unref(kept);
  if (!m.with_connection) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (other != nullptr) {
    pa_context_disconnect(other);
    pa_context_unref(other);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RetirerTest,
    ::testing::Values(Moment{"WhileBeingSetUp"}, Moment{"OnceReady", true, true},
                      Moment{"AfterItFailed", false, true},
                      Moment{"WhileBeingSetUpForASourceThatIsNotThere", false, false},
                      Moment{"WithItsConnectionWhileBeingSetUp", true, false, true}),
    [](const ::testing::TestParamInfo<Moment>& info) { return info.param.name; });

}  // namespace
}  // namespace lumarelle::audio_device::pulse
