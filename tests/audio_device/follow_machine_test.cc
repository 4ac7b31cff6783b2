// How a playing stream follows the default device: each case is a run of events, as the
// server, the stream and the timers would raise them, and the actions the machine answers to
// each, in order.
#include "platform/audio_device/follow_machine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace lumarelle::audio_device {
namespace {

using State = FollowMachine::State;
using E = FollowMachine::EventKind;
using A = FollowMachine::ActionKind;
using Action = FollowMachine::Action;
using Event = FollowMachine::Event;
using Answer = FollowMachine::Answer;
using std::chrono::milliseconds;

Event ev(E kind) {
  return Event{kind};
}
// Answers: a device found that the stream records already, another one, a default that names
// a device that is not one to record (a placeholder), and none at all.
Event same() {
  return Event{E::kAnswer, Answer{true, true, true}};
}
Event other() {
  return Event{E::kAnswer, Answer{true, true, false}};
}
Event placeholder() {
  return Event{E::kAnswer, Answer{false, true, false}};
}
Event nothing() {
  return Event{E::kAnswer, Answer{false, false, false}};
}
Action act(A kind, milliseconds delay = milliseconds(0)) {
  return Action{kind, delay};
}

struct Step {
  Event event;
  std::vector<Action> actions;
};

struct Case {
  std::string name;
  std::vector<Step> steps;  // after kPlay and the answer that the device is the default
  State end;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string describe(const std::vector<Action>& actions) {
  std::string text;
  for (const Action& a : actions) {
    text += std::to_string(static_cast<int>(a.kind));
    if (a.delay.count() != 0) text += "@" + std::to_string(a.delay.count()) + "ms";
    text += " ";
  }
  return text;
}

// A stream that plays and records the default: the starting point of every case.
FollowMachine recording() {
  FollowMachine m;
  EXPECT_EQ(m.handle(ev(E::kPlay)), std::vector<Action>{act(A::kAsk)});
  EXPECT_TRUE(m.handle(same()).empty());
  EXPECT_EQ(m.state(), State::kRecording);
  return m;
}

class FollowMachineTest : public ::testing::TestWithParam<Case> {};

TEST_P(FollowMachineTest, AnswersEachEventWithItsActions) {
  const Case& c = GetParam();
  FollowMachine m = recording();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const std::vector<Action> got = m.handle(c.steps[i].event);
    EXPECT_EQ(got, c.steps[i].actions) << "step " << i << ": got " << describe(got) << "in state "
                                       << FollowMachine::state_name(m.state());
  }
  EXPECT_EQ(m.state(), c.end) << FollowMachine::state_name(m.state());
}

// A device that fails right after every reconnect, then one whose audio flows.
std::vector<Step> failing_device() {
  std::vector<Step> steps{
      {ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}},
      {same(), {act(A::kConnectStream)}},
  };
  for (int delay : {100, 200, 400, 800, 1600, 2000, 2000}) {
    steps.push_back({ev(E::kStreamReady), {act(A::kAnnounceRestart)}});
    steps.push_back(
        {ev(E::kStreamFailed), {act(A::kDropStream), act(A::kArmReconnect, milliseconds(delay))}});
    // A change meanwhile does not cut the wait short.
    steps.push_back({ev(E::kDefaultChanged), {act(A::kAsk)}});
    steps.push_back({same(), {}});
    steps.push_back({ev(E::kReconnectDue), {act(A::kAsk)}});
    steps.push_back({same(), {act(A::kConnectStream)}});
  }
  steps.push_back({ev(E::kStreamReady), {act(A::kAnnounceRestart)}});
  steps.push_back({ev(E::kAudioFlowing), {act(A::kReportResume)}});
  // Flowing audio starts the back-off again: the next failure looks at once.
  steps.push_back({ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}});
  return steps;
}

// The server goes away, refuses a few attempts, and comes back.
std::vector<Step> server_restart() {
  std::vector<Step> steps{
      {ev(E::kConnectionLost),
       {act(A::kReportLoss), act(A::kCancelTimers), act(A::kDropStream), act(A::kDropConnection),
        act(A::kArmReconnect, milliseconds(100))}},
      // Nothing but the reconnection happens while it is gone.
      {ev(E::kDefaultChanged), {}},
      {ev(E::kSettleDue), {}},
  };
  for (int delay : {200, 400, 500, 500, 500}) {
    steps.push_back({ev(E::kReconnectDue), {act(A::kConnect)}});
    steps.push_back({ev(E::kConnectionLost),
                     {act(A::kCancelTimers), act(A::kDropStream), act(A::kDropConnection),
                      act(A::kArmReconnect, milliseconds(delay))}});
  }
  steps.push_back({ev(E::kReconnectDue), {act(A::kConnect)}});
  steps.push_back({ev(E::kConnectionReady), {act(A::kAsk)}});
  // Its devices are not back yet.
  steps.push_back({nothing(), {act(A::kArmLookupRetry, milliseconds(250))}});
  steps.push_back(
      {ev(E::kDeviceCameOrWent), {act(A::kAsk), act(A::kArmSettle, milliseconds(500))}});
  steps.push_back({other(), {act(A::kConnectStream)}});
  steps.push_back({ev(E::kStreamReady), {act(A::kAnnounceRestart)}});
  steps.push_back({ev(E::kAudioFlowing), {act(A::kReportResume)}});
  return steps;
}

std::vector<Step> default_names_nothing() {
  std::vector<Step> steps{
      {ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}},
  };
  for (int i = 0; i < FollowMachine::kLookupRetries; ++i) {
    steps.push_back({nothing(), {act(A::kArmLookupRetry, milliseconds(250))}});
    steps.push_back({ev(E::kLookupRetryDue), {act(A::kAsk)}});
  }
  steps.push_back({nothing(), {}});  // given up: the server's next change asks again
  steps.push_back({ev(E::kDefaultChanged), {act(A::kAsk)}});
  steps.push_back({other(), {act(A::kConnectStream)}});
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Following, FollowMachineTest,
    ::testing::Values(
        Case{"AnotherDefaultIsSwitchedToAfterTheAudioInFlight",
             {{ev(E::kDefaultChanged), {act(A::kAsk)}},
              {other(), {act(A::kTakeInFlight)}},
              {ev(E::kInFlightTakenIn), {act(A::kDropStream), act(A::kConnectStream)}},
              {ev(E::kStreamReady), {act(A::kAnnounceRestart)}},
              {ev(E::kAudioFlowing), {}}},
             State::kRecording},
        Case{"TheSameDefaultChangesNothing",
             {{ev(E::kDefaultChanged), {act(A::kAsk)}}, {same(), {}}},
             State::kRecording},
        Case{"AChangeWhileAQuestionIsOutAsksAgainAfterIt",
             {{ev(E::kDefaultChanged), {act(A::kAsk)}},
              {ev(E::kDefaultChanged), {}},
              {ev(E::kDefaultChanged), {}},
              {same(), {act(A::kAsk)}},  // stale: asked again
              {other(), {act(A::kTakeInFlight)}}},
             State::kLettingGo},
        Case{"ADeviceThatCameOrWentIsLookedAtTwiceMoreLater",
             {{ev(E::kDeviceCameOrWent), {act(A::kAsk), act(A::kArmSettle, milliseconds(500))}},
              {same(), {}},
              {ev(E::kSettleDue), {act(A::kAsk), act(A::kArmSettle, milliseconds(1500))}},
              {same(), {}},
              {ev(E::kSettleDue), {act(A::kAsk)}},
              {same(), {}}},
             State::kRecording},
        Case{"ALostDeviceMovesToTheNextDefaultAndResumesOnceTheAudioFlows",
             {{ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}},
              {other(), {act(A::kConnectStream)}},
              {ev(E::kStreamReady), {act(A::kAnnounceRestart)}},
              {ev(E::kAudioFlowing), {act(A::kReportResume)}}},
             State::kRecording},
        Case{"OnlyAPlaceholderLeftWaitsForADevice",
             {{ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}},
              {placeholder(), {}},
              {ev(E::kDeviceCameOrWent), {act(A::kAsk), act(A::kArmSettle, milliseconds(500))}},
              {placeholder(), {}},
              {ev(E::kSettleDue), {act(A::kAsk), act(A::kArmSettle, milliseconds(1500))}},
              {other(), {act(A::kConnectStream)}},
              {ev(E::kStreamReady), {act(A::kAnnounceRestart)}},
              {ev(E::kAudioFlowing), {act(A::kReportResume)}}},
             State::kRecording},
        Case{"ADefaultThatNamesNoDeviceIsAskedAgainAFewTimes", default_names_nothing(),
             State::kReconnecting},
        Case{"ADeviceThatFailsAfterEveryReconnectBacksOffAndIsReportedOnce", failing_device(),
             State::kWaitingForDevice},
        Case{"ALostServerIsTriedAgainWithBackOffAndResumedOnce", server_restart(),
             State::kRecording},
        Case{"TheDefaultChangingAgainWhileReconnectingRetargets",
             {{ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}},
              {other(), {act(A::kConnectStream)}},
              {ev(E::kDefaultChanged), {act(A::kAsk)}},
              {other(), {act(A::kDropStream), act(A::kConnectStream)}},
              {ev(E::kDefaultChanged), {act(A::kAsk)}},
              {placeholder(), {act(A::kDropStream)}}},
             State::kWaitingForDevice},
        Case{"TheOldStreamFailingWhileLetGoIsALoss",
             {{ev(E::kDefaultChanged), {act(A::kAsk)}},
              {other(), {act(A::kTakeInFlight)}},
              {ev(E::kStreamFailed), {act(A::kReportLoss), act(A::kDropStream), act(A::kAsk)}},
              {ev(E::kInFlightTakenIn), {}},
              {other(), {act(A::kConnectStream)}}},
             State::kReconnecting},
        Case{"NothingHappensAfterTheRelease",
             {{ev(E::kRelease), {act(A::kCancelTimers)}},
              {ev(E::kStreamFailed), {}},
              {ev(E::kConnectionLost), {}},
              {ev(E::kReconnectDue), {}},
              {other(), {}}},
             State::kClosed}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A connection lost before the stream plays is reported; starting it then fails, and nothing
// is followed.
TEST(FollowMachineIdleTest, AConnectionLostBeforePlayIsReportedAndNotFollowed) {
  FollowMachine m;
  EXPECT_EQ(m.handle(ev(E::kConnectionLost)), std::vector<Action>{act(A::kReportLoss)});
  EXPECT_TRUE(m.handle(ev(E::kReconnectDue)).empty());
  EXPECT_EQ(m.state(), State::kIdle);
}

}  // namespace
}  // namespace lumarelle::audio_device
