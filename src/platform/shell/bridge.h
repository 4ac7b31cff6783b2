// One call of a command through the bridge, as the command handler sees it, and its answer.
//
// The bridge has checked the call against the access rules before the handler sees it. The
// caller's window label and origin come from the web engine (the window of the web view that
// made the request and the Origin of the calling frame), never from the page's script.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumarelle::app_shell {

class App;
struct PendingCall;

// Answers one call exactly once. Move-only; may be moved to and answered from any thread (the
// answer is delivered on the main thread). Destroyed unanswered, it rejects the call with
// "command <name> gave no answer".
class Responder {
 public:
  explicit Responder(std::shared_ptr<PendingCall> call);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Resolves the page's promise with a JSON value given as its text.
  void resolve_json(std::string json_text);
  // Bytes of text values that are not UTF-8 are sent as U+FFFD.
  void resolve(const nlohmann::json& value) {
    resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  template <class J>
  requires std::same_as<J, nlohmann::ordered_json>  // keeps the keys in their order
  void resolve(const J& value) {
    resolve_json(value.dump(-1, ' ', false, J::error_handler_t::replace));
  }
  // Rejects the page's promise with `text` (a string).
  void reject(std::string text);
  bool answered() const { return call_ == nullptr; }

 private:
  std::shared_ptr<PendingCall> call_;
};

struct Invoke {
  std::string command;
  nlohmann::json args;  // always an object
  std::string window;   // label of the calling window
  std::string origin;   // origin of the calling frame
  Responder responder;
};

// Argument readers: a missing or null optional argument is absent; a missing required one, or
// one of the wrong JSON type, is an error text naming the key and the command.
Result<std::string> string_arg(const Invoke& call, std::string_view key);
Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64_arg(const Invoke& call, std::string_view key);
Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key);

}  // namespace lumarelle::app_shell
