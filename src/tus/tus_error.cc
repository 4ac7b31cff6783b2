/*
 * Turns each TusError into its message, and maps HTTP answers and transport failures onto the
 * three kinds. classify decides by status alone, and reason_phrase names only the statuses it can
 * be called for.
 */
#include "tus/tus_error.h"

namespace lumarelle {

std::string TusError::text() const {
  if (const auto* e = get<Interrupted>()) return "upload interrupted: " + e->message;
  if (is<NotSignedIn>()) return "not signed in (token missing or expired)";
  // Neither earlier case matched, so the kind can only be Refused.
  const auto& r = std::get<Refused>(kind_);
  return "upload refused (" + std::to_string(r.status) + "): " + r.body;
}

std::ostream& operator<<(std::ostream& out, const TusError& error) {
  return out << error.text();
}

namespace tus {
namespace {

// The reason phrase of 429 and of the statuses 500 to 599.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // A 5xx code without an entry here, such as 509, gives "HTTP 509 <unknown status code>".
      return "<unknown status code>";
  }
}

}  // namespace

TusError classify(uint16_t status, std::string body) {
  if (status == 401 || status == 403) return TusError::NotSignedIn{};
  if (status == 429 || (status >= 500 && status <= 599)) {
    return TusError::Interrupted{"HTTP " + std::to_string(status) + " " +
                                 std::string(reason_phrase(status))};
  }
  // Every other status, 2xx and 3xx included, keeps its body, so the caller sees what the server
  // answered.
  return TusError::Refused{status, std::move(body)};
}

TusError transport(std::string error) {
  // Being Interrupted, a transport failure during a PATCH is retried by upload.
  return TusError::Interrupted{std::move(error)};
}

}  // namespace tus
}  // namespace lumarelle
