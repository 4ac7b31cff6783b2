// FollowMachine: what a playing stream does when the server's devices, the stream or the
// connection change. It decides only: it holds the following's state and counters, takes one
// event at a time and answers the actions to carry out, in order. FollowingStream carries them
// out on the stream loop and feeds back what comes of them (answers, stream and connection
// states, timers). No I/O, no clock, no lock: the table of its transitions is in
// docs/architecture.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumarelle::audio_device {

class FollowMachine {
 public:
  using Duration = std::chrono::milliseconds;

  enum class State {
    kIdle,              // built, not yet playing: nothing is followed
    kRecording,         // a stream records the device last found to be the default
    kLettingGo,         // switching: the old stream's audio in flight is being taken in
    kReconnecting,      // a stream to the default device is being set up
    kWaitingForDevice,  // no stream: there is no device to record (or a retry waits)
    kWaitingForServer,  // no connection to the server: the next attempt waits its turn
    kConnecting,        // a new connection to the server is being set up
    kClosed,            // released: nothing more happens
  };

  enum class EventKind {
    kPlay,              // the stream started: follow the default from now on
    kDefaultChanged,    // the server's default changed, or the server moved the stream
    kDeviceCameOrWent,  // a device of the stream's kind was added or removed
    kAnswer,            // the question for the default device was answered: see Answer
    kStreamReady,       // the stream being set up delivers from now on
    kStreamFailed,      // the stream (or the one being set up) ended: its device went away
    kAudioFlowing,      // the stream has delivered steadily since it became ready
    kInFlightTakenIn,   // the old stream's audio in flight has been handed on (kLettingGo)
    kConnectionReady,   // the new connection is up and subscribed to the server's changes
    kConnectionLost,    // the connection to the server failed: it went away or restarted
    kLookupRetryDue,    // the lookup retry timer fired
    kSettleDue,         // the settle timer fired
    kReconnectDue,      // the back-off timer fired
    kRelease,           // the stream is being released
  };

  // What the server said the default device is.
  struct Answer {
    bool found = false;    // a device to record (not a placeholder, not a monitor as microphone)
    bool named = false;    // the server named a default at all (found or not)
    bool current = false;  // it is the one the stream records (or is being set up for) now
  };

  struct Event {
    EventKind kind;
    Answer answer = {};  // kAnswer only
  };

  enum class ActionKind {
    kAsk,              // ask the server which device is the default (a fresh question)
    kTakeInFlight,     // take in the old stream's audio already sent, then kInFlightTakenIn
    kDropStream,       // let go of the stream (or the one being set up), delivering nothing more
    kConnectStream,    // set up a stream to the device of the last answer that found one
    kAnnounceRestart,  // tell the owner: the next block is the first from a new stream
    kReportLoss,       // tell the owner the source stopped delivering (the stream's error text)
    kReportResume,     // tell the owner the source delivers again, from the current device
    kDropConnection,   // let go of the connection and everything on it
    kConnect,          // make a new connection to the server
    kArmLookupRetry,   // start the lookup retry timer (`delay`)
    kArmSettle,        // start the settle timer (`delay`)
    kArmReconnect,     // start the back-off timer (`delay`)
    kCancelTimers,     // stop every timer
  };

  struct Action {
    ActionKind kind;
    Duration delay = Duration::zero();
    bool operator==(const Action&) const = default;
  };

  // When the server's default names no device, how often and how soon to ask again (a server
  // may name a device it has just removed, or none, and settle on another one unannounced).
  static constexpr int kLookupRetries = 8;
  static constexpr Duration kLookupRetry{250};
  // After a device came or went, look again this long after it, then this long after that: a
  // session manager may choose a new default a moment later without announcing it.
  static constexpr Duration kSettleFirst{500};
  static constexpr Duration kSettleSecond{1500};
  // Back-off between attempts: the first delay, doubled at each failure in a row, up to a cap.
  // A lost server is tried again at least every half second, so that recording resumes soon after
  // it is back; a device that fails right after each reconnect is left longer.
  static constexpr Duration kBackoffFirst{100};
  static constexpr Duration kServerBackoffCap{500};
  static constexpr Duration kStreamBackoffCap{2000};

  State state() const { return state_; }

  // Takes one event and answers what to do, in order.
  std::vector<Action> handle(const Event& event);

  static std::string_view state_name(State state);

 private:
  void ask(std::vector<Action>& out);
  void stream_failed(std::vector<Action>& out);
  void connect_to_target(std::vector<Action>& out);
  void replace_stream(std::vector<Action>& out);
  void report_loss(std::vector<Action>& out);
  static Duration backoff(int step, Duration cap);

  State state_ = State::kIdle;
  bool asking_ = false;           // a question is out
  bool ask_again_ = false;        // something changed while it was out: its answer is stale
  bool target_found_ = false;     // the last answer found a device (kConnectStream connects to it)
  bool waiting_backoff_ = false;  // kWaitingForDevice: hold off connecting until kReconnectDue
  bool loss_reported_ = false;    // a loss was reported and the audio has not flowed since
  int lookups_left_ = kLookupRetries;
  bool settle_second_ = false;  // the settle timer's next firing is the second look
  int failures_ = 0;            // failures since audio last flowed: the back-off's position
};

}  // namespace lumarelle::audio_device
