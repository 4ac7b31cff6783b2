// TusError: every failure of the resumable-upload client, reduced to what its caller acts on:
// the upload was interrupted (try again later), the sign-in is missing or refused, or the
// server or the local side refused it.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <variant>

namespace lumarelle {

class TusError {
 public:
  // A transient failure: transport failure or time-out, HTTP 429 or 5xx, an answer without a
  // usable "Location" or "Upload-Offset", an offset mismatch, an upload the server forgot while
  // it was being retried.
  struct Interrupted {
    std::string message;
    bool operator==(const Interrupted&) const = default;
  };
  // HTTP 401 or 403.
  struct NotSignedIn {
    bool operator==(const NotSignedIn&) const = default;
  };
  // Every other failure. `status` is 0 when the failure was found locally; `body` is then the
  // local error text, otherwise the answer's body.
  struct Refused {
    uint16_t status = 0;
    std::string body;
    bool operator==(const Refused&) const = default;
  };
  using Kind = std::variant<Interrupted, NotSignedIn, Refused>;

  TusError(Interrupted e) : kind_(std::move(e)) {}
  TusError(NotSignedIn e) : kind_(e) {}
  TusError(Refused e) : kind_(std::move(e)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // "upload interrupted: {message}", "not signed in (token missing or expired)" or
  // "upload refused ({status}): {body}".
  std::string text() const;

  bool operator==(const TusError&) const = default;

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const TusError& error);

template <class T>
using TusResult = std::expected<T, TusError>;

namespace tus {

// The error for an answer that the operation does not accept: 401 and 403 are NotSignedIn,
// 429 and 500 to 599 Interrupted "HTTP {status} {reason phrase}", anything else Refused with
// the status and the body.
TusError classify(uint16_t status, std::string body);

// A transport failure (no connection, time-out, TLS, ...): Interrupted with the HTTP client's
// text.
TusError transport(std::string error);

}  // namespace tus
}  // namespace lumarelle
