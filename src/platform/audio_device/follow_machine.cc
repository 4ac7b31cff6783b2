#include "platform/audio_device/follow_machine.h"

#include <algorithm>

namespace lumarelle::audio_device {
namespace {

using State = FollowMachine::State;
using EventKind = FollowMachine::EventKind;
using ActionKind = FollowMachine::ActionKind;

// The states with a connection on which the stream follows the default device.
bool following(State state) {
  return state == State::kRecording || state == State::kLettingGo ||
         state == State::kReconnecting || state == State::kWaitingForDevice;
}

}  // namespace

std::vector<FollowMachine::Action> FollowMachine::handle(const Event& event) {
  std::vector<Action> out;
  if (state_ == State::kClosed) return out;
  switch (event.kind) {
    case EventKind::kRelease:
      state_ = State::kClosed;
      out.push_back({ActionKind::kCancelTimers});
      break;

    case EventKind::kPlay:
      if (state_ != State::kIdle) break;
      state_ = State::kRecording;
      // The default may have changed between the probe that chose the device and the
      // subscription: look once now rather than at the server's next change.
      ask(out);
      break;

    case EventKind::kDefaultChanged:
    case EventKind::kLookupRetryDue:
      if (following(state_)) ask(out);
      break;

    case EventKind::kDeviceCameOrWent:
      if (!following(state_)) break;
      ask(out);
      settle_second_ = false;
      out.push_back({ActionKind::kArmSettle, kSettleFirst});
      break;

    case EventKind::kSettleDue:
      if (!following(state_)) break;
      ask(out);
      if (!settle_second_) {
        settle_second_ = true;
        out.push_back({ActionKind::kArmSettle, kSettleSecond});
      }
      break;

    case EventKind::kAnswer: {
      asking_ = false;
      if (!following(state_)) break;  // asked on a connection that is gone since
      if (ask_again_) {
        // Something changed while the question was out: its answer may be stale.
        ask_again_ = false;
        ask(out);
        break;
      }
      const Answer& answer = event.answer;
      target_found_ = answer.found;
      if (answer.found) {
        lookups_left_ = kLookupRetries;
      } else if (!answer.named && lookups_left_ > 0) {
        --lookups_left_;
        out.push_back({ActionKind::kArmLookupRetry, kLookupRetry});
      }
      switch (state_) {
        case State::kRecording:
          // Not found: the stream goes on with its device for as long as that lasts.
          if (answer.found && !answer.current) {
            state_ = State::kLettingGo;
            out.push_back({ActionKind::kTakeInFlight});
          }
          break;
        case State::kReconnecting:
          if (!(answer.found && answer.current)) replace_stream(out);
          break;
        case State::kWaitingForDevice:
          if (answer.found && !waiting_backoff_) connect_to_target(out);
          break;
        default:  // kLettingGo: the target is taken once the old stream is let go
          break;
      }
      break;
    }

    case EventKind::kInFlightTakenIn:
      if (state_ == State::kLettingGo) replace_stream(out);
      break;

    case EventKind::kStreamReady:
      if (state_ != State::kReconnecting) break;
      state_ = State::kRecording;
      out.push_back({ActionKind::kAnnounceRestart});
      break;

    case EventKind::kStreamFailed:
      if (state_ == State::kRecording || state_ == State::kReconnecting ||
          state_ == State::kLettingGo) {
        stream_failed(out);
      }
      break;

    case EventKind::kAudioFlowing:
      if (state_ != State::kRecording) break;
      failures_ = 0;
      if (loss_reported_) {
        loss_reported_ = false;
        out.push_back({ActionKind::kReportResume});
      }
      break;

    case EventKind::kReconnectDue:
      if (state_ == State::kWaitingForServer) {
        state_ = State::kConnecting;
        out.push_back({ActionKind::kConnect});
      } else if (state_ == State::kWaitingForDevice && waiting_backoff_) {
        waiting_backoff_ = false;
        ask(out);
      }
      break;

    case EventKind::kConnectionReady:
      if (state_ != State::kConnecting) break;
      state_ = State::kWaitingForDevice;
      lookups_left_ = kLookupRetries;
      ask(out);
      break;

    case EventKind::kConnectionLost:
      if (state_ == State::kIdle) {
        // Not playing yet: starting the stream fails; nothing to follow.
        report_loss(out);
        break;
      }
      if (state_ == State::kWaitingForServer) break;
      report_loss(out);
      out.push_back({ActionKind::kCancelTimers});
      out.push_back({ActionKind::kDropStream});
      out.push_back({ActionKind::kDropConnection});
      asking_ = false;
      ask_again_ = false;
      waiting_backoff_ = false;
      ++failures_;
      state_ = State::kWaitingForServer;
      out.push_back({ActionKind::kArmReconnect, backoff(failures_, kServerBackoffCap)});
      break;
  }
  return out;
}

// Asks for the default device, or, while a question is out, asks again once it is answered.
void FollowMachine::ask(std::vector<Action>& out) {
  if (asking_) {
    ask_again_ = true;
    return;
  }
  asking_ = true;
  out.push_back({ActionKind::kAsk});
}

// The stream ended. The first failure since audio last flowed looks for the default at once;
// a stream that fails again before its audio flows waits longer at every turn.
void FollowMachine::stream_failed(std::vector<Action>& out) {
  report_loss(out);
  out.push_back({ActionKind::kDropStream});
  state_ = State::kWaitingForDevice;
  ++failures_;
  if (failures_ <= 1) {
    ask(out);
  } else {
    waiting_backoff_ = true;
    out.push_back({ActionKind::kArmReconnect, backoff(failures_ - 1, kStreamBackoffCap)});
  }
}

void FollowMachine::connect_to_target(std::vector<Action>& out) {
  state_ = State::kReconnecting;
  out.push_back({ActionKind::kConnectStream});
}

// Lets go of the stream for the device of the last answer; with none, the source stops.
void FollowMachine::replace_stream(std::vector<Action>& out) {
  out.push_back({ActionKind::kDropStream});
  if (target_found_) {
    connect_to_target(out);
  } else {
    state_ = State::kWaitingForDevice;
    report_loss(out);
  }
}

// One report until the audio flows again, however many attempts fail meanwhile.
void FollowMachine::report_loss(std::vector<Action>& out) {
  if (loss_reported_) return;
  loss_reported_ = true;
  out.push_back({ActionKind::kReportLoss});
}

FollowMachine::Duration FollowMachine::backoff(int step, Duration cap) {
  Duration delay = kBackoffFirst;
  for (int i = 1; i < step && delay < cap; ++i)
    delay *= 2;
  return std::min(delay, cap);
}

std::string_view FollowMachine::state_name(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kRecording:
      return "recording";
    case State::kLettingGo:
      return "letting go";
    case State::kReconnecting:
      return "reconnecting";
    case State::kWaitingForDevice:
      return "waiting for a device";
    case State::kWaitingForServer:
      return "waiting for the server";
    case State::kConnecting:
      return "connecting";
    case State::kClosed:
      return "closed";
  }
  return "?";
}

}  // namespace lumarelle::audio_device
