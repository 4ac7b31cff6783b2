// URL records and the basic URL parser of the WHATWG URL Standard: parsing (with reference
// resolution against a base), the normalised serialisation and the ASCII serialisation of
// origins. Hosts go through the standard's host parser (IPv4, IPv6, opaque hosts and
// domain-to-ASCII via ICU's UTS #46 implementation).
//
// Failures carry one of these texts, which reach the user unchanged:
//   "empty host", "invalid international domain name", "invalid port number",
//   "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
//   "relative URL without a base", "URLs more than 4 GB are not supported".
//
// Parsing keeps no state between calls and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumarelle::url {

class Url;

// Parses `input` (against `base` when given), per the URL Standard's basic URL parser.
Result<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first, then `input` against it; a failing base fails the whole parse.
Result<Url> parse(std::string_view input, std::string_view base);

// The host parser on its own: the serialised host of `input` as a special URL (`is_special`)
// or an opaque host, e.g. "xn--zca" for "ß" or "[::1]" for "[0:0::1]".
Result<std::string> parse_host(std::string_view input, bool is_special = true);

// A parsed URL record. Values are immutable; the getters return the same texts as the
// corresponding attributes of the URL Standard's URL class.
class Url {
 public:
  std::string href() const;      // the normalised serialisation
  std::string origin() const;    // ASCII serialisation of the origin ("null" for opaque origins)
  std::string protocol() const;  // scheme + ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;  // hostname plus ":" and the port when there is one
  std::string hostname() const;
  std::string port() const;  // "" when there is no port or it is the scheme's default
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query ("" also for an empty query)
  std::string hash() const;    // "" or "#" + fragment ("" also for an empty fragment)
  const std::string& scheme() const { return scheme_; }  // without ":"
  std::optional<uint16_t> port_number() const { return port_; }

  // Whether the scheme is one of the special schemes (http, https, ws, wss, ftp, file).
  bool is_special() const;
  // Whether the path is opaque ("mailto:x", "data:...") rather than a list of segments.
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host; "" is the empty host
  std::optional<uint16_t> port_;     // never the scheme's default port
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_;  // segments, used when the path is not opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace lumarelle::url
