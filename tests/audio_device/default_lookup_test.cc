// A question for the default device is answered exactly once, however it ends: answered by the
// server, refused at once or a moment later, the server gone before the connection is up or in
// the middle of the question; and a question cancelled while its answer is on the way answers
// nothing. Each case runs the loop until everything that reached the question's connection
// (the server's replies, its hanging up) has been taken in, then counts the answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "audio_device/test_loop.h"
#include "platform/audio_device/pulse_probe.h"
#include "support/env_guard.h"
#include "support/pulse_proxy.h"

namespace lumarelle::audio_device::pulse {
namespace {

using testing::EnvGuard;
using testing::PulseCommand;
using testing::PulseProxy;
using testing::TestLoop;

enum class Server {
  kTest,                 // the test's sound server
  kNothingOnUnixSocket,  // a socket path with nothing behind it: refused at once
  kNothingOnTcpPort,     // a loopback port with nothing listening: refused a moment later
  kThroughProxy,         // the test's server through a proxy that holds a reply
};

enum class Then {
  kNothing,
  kHangUp,           // the proxy hangs up while the reply is held
  kCancelAndAnswer,  // the question is cancelled, then the held reply and the hang-up come
};

struct Question {
  std::string name;
  Server server;
  std::optional<PulseCommand> held = std::nullopt;
  Then then = Then::kNothing;
  int answers = 1;
  bool named = false;  // the answer names a device
};

void PrintTo(const Question& q, std::ostream* out) {
  *out << q.name;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class DefaultLookupTest : public ::testing::TestWithParam<Question> {};

TEST_P(DefaultLookupTest, AnswersExactlyOnceUnlessCancelled) {
  const Question& q = GetParam();
  if ((q.server == Server::kTest || q.server == Server::kThroughProxy) &&
      std::getenv("LUMARELLE_TEST_PULSE") == nullptr) {
    GTEST_SKIP() << "needs the test sound server (LUMARELLE_TEST_PULSE)";
  }
  std::optional<EnvGuard> server;
  std::optional<RefusingPort> port;
  std::optional<PulseProxy> proxy;
  switch (q.server) {
    case Server::kTest:
      break;
    case Server::kNothingOnUnixSocket:
      server.emplace("PULSE_SERVER", "unix:/nonexistent/lumarelle-test/native");
      break;
    case Server::kNothingOnTcpPort:
      port.emplace();
      ASSERT_NE(port->port(), 0);
      server.emplace("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(port->port()));
      break;
    case Server::kThroughProxy:
      proxy.emplace();
      ASSERT_TRUE(proxy->running());
      proxy->hold_replies_to(*q.held);
      break;
  }

  TestLoop loop;
  int answers = 0;
  DeviceInfo answer;
  std::optional<DefaultLookup> lookup;
  lookup.emplace(loop.api(), /*output=*/false, [&](const DeviceInfo& info) {
    ++answers;
    answer = info;
  });
  lookup->start();

  if (proxy) {
    ASSERT_TRUE(loop.run_until([&] { return proxy->held() >= 1; }))
        << "the question never reached the held request";
    EXPECT_EQ(answers, 0);
    if (q.then == Then::kCancelAndAnswer) {
      lookup->cancel();
      proxy->release();
    }
    proxy->hang_up();
  }
  if (q.answers > 0) {
    ASSERT_TRUE(loop.run_until([&] { return answers >= q.answers; })) << "no answer came";
  }
  // Whatever else was coming has come: a second answer would be here by now.
  loop.run_until_quiet();
  EXPECT_EQ(answers, q.answers);
  if (q.answers > 0) {
    EXPECT_EQ(!answer.name.empty(), q.named) << answer.name;
    EXPECT_EQ(answer.found, q.named);
  }
  lookup.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Questions, DefaultLookupTest,
    ::testing::Values(Question{"Answered", Server::kTest, std::nullopt, Then::kNothing, 1, true},
                      Question{"RefusedAtOnce", Server::kNothingOnUnixSocket},
                      Question{"RefusedAMomentLater", Server::kNothingOnTcpPort},
                      Question{"ServerGoneBeforeTheConnectionIsUp", Server::kThroughProxy,
                               PulseCommand::kAuth, Then::kHangUp},
                      Question{"ServerGoneMidQuestion", Server::kThroughProxy,
                               PulseCommand::kGetServerInfo, Then::kHangUp},
                      Question{"ServerGoneBeforeTheLastReply", Server::kThroughProxy,
                               PulseCommand::kGetSourceInfo, Then::kHangUp},
                      Question{"CancelledWhileItsAnswerIsOnTheWay", Server::kThroughProxy,
                               PulseCommand::kGetSourceInfo, Then::kCancelAndAnswer, 0}),
    [](const ::testing::TestParamInfo<Question>& info) { return info.param.name; });

}  // namespace
}  // namespace lumarelle::audio_device::pulse
