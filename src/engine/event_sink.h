// The engine's only way out to the user interface.
#pragma once

#include <string>

#include "engine/status.h"

namespace lumarelle {

// Called from any thread, also from several at once (the capture thread, device stream
// threads through the status callback, run-time workers, a blocking worker, the main thread).
// The engine never holds one of its locks while it calls the sink. An implementation swallows
// its own failures.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Publishes a snapshot.
  virtual void status(const Status& status) = 0;
  // Publishes a problem.
  virtual void error(const std::string& message) = 0;
};

}  // namespace lumarelle
