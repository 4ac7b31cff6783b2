/*
 * Implements the URL Standard's basic URL parser as a single-pass state machine over code points,
 * plus the getters and serialisation of the resulting record. parse trims and strips the input,
 * decodes it to code points and hands them to a fresh Parser. Parser::run walks pointer_ through
 * the input; each state either fills url_ directly or gathers text in buffer_ until a delimiter
 * commits it. States hand a code point to the next state by stepping pointer_ back one, so that
 * the same code point is read again. The Url getters then derive every attribute from the stored
 * fields.
 */
#include "platform/url/url.h"

#include <cstdint>

#include "platform/url/percent_encoding.h"

namespace lumarelle::url {
namespace {

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kTooLong = "URLs more than 4 GB are not supported";

// Marks reading past the last code point. at() returns it for any index at or beyond the end, and
// it lies outside the Unicode range, so no decoded code point can match it.
constexpr char32_t kEof = 0xFFFFFFFF;

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True for "C:" or "c|" followed by the end, "/", "\", "?" or "#". This keeps "C:x" from counting
// as a drive.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool ascii_iequals(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

// Also matches percent-encoded dots in either case, such as "%2E", because the path buffer holds
// text that is already encoded.
bool is_single_dot(std::u32string_view s) {
  return s == U"." || ascii_iequals(s, "%2e");
}

bool is_double_dot(std::u32string_view s) {
  return s == U".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

bool is_c0_control_or_space(char32_t c) {
  return c <= 0x20;
}

}  // namespace

// The basic URL parser's state machine, without state overrides (the record is immutable).
class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // Returns kEof for any index past the end, which also covers the end of input itself.
  char32_t at(size_t i) const { return i < input_.size() ? input_[i] : kEof; }
  // The code points after the current one.
  std::u32string_view remaining() const {
    const size_t next = pointer_ + 1;
    return next < input_.size() ? std::u32string_view(input_).substr(next) : U"";
  }
  std::u32string_view from_pointer() const {
    return pointer_ < input_.size() ? std::u32string_view(input_).substr(pointer_) : U"";
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();
  // Runs the host parser over the buffer.
  Result<std::string> host_from_buffer() const { return parse_host(to_utf8(buffer_), special()); }

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  size_t pointer_ = 0;  // wraps to SIZE_MAX for "start over", then increments to 0
};

void Parser::shorten_path() {
  if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
      is_normalized_windows_drive_letter(url_.path_[0])) {
    return;
  }
  if (!url_.path_.empty()) url_.path_.pop_back();
}

// Each pass reads the code point at pointer_ and runs the current state once. A state that wants
// the next state to see the same code point decrements pointer_ before the loop increments it. At
// 0 this wraps pointer_ to SIZE_MAX, which the loop's ++ brings back to 0.
Result<Url> Parser::run() {
  for (;; ++pointer_) {
    const char32_t c = at(pointer_);
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(c);
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          // A first code point that is not a letter means there is no scheme, as in "/path" or
          // "?q".
          --pointer_;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme_ = to_utf8(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with(U"/")) {
            state_ = State::kPathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path_ = "";
            state_ = State::kOpaquePath;
          }
        } else {
          // Text such as "a/b" looked like a scheme but met no ":". Parsing restarts from the
          // first code point in kNoScheme, which resolves the input against the base.
          buffer_.clear();
          state_ = State::kNoScheme;
          pointer_ = static_cast<size_t>(-1);
        }
        break;

      case State::kNoScheme:
        // A base with an opaque path, such as "mailto:x", can only take a fragment-only input such
        // as "#top". Any other input fails.
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) {
          return Err(kNoBase);
        } else if (base_->has_opaque_path() && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::kRelative;
          --pointer_;
        } else {
          state_ = State::kFile;
          --pointer_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        // With a same-scheme base, "//h/p" starts a new authority, while "p" or "/p" resolves
        // against the base.
        if (c == '/' && remaining().starts_with(U"/")) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      // base_ is non-null here, because both states that lead to kRelative check it first. The
      // scheme always comes from the base; the other fields come from it only when the input does
      // not begin with a slash.
      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          } else if (c != kEof) {
            // A relative path replaces the base's last segment: base path ["a","b"] with input "c"
            // gives ["a","c"].
            url_.query_.reset();
            shorten_path();
            state_ = State::kPath;
            --pointer_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with(U"/")) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A second "@" means the earlier one was data. It is re-added as "%40" ahead of the new
          // text, so "a@b@h" puts "a" and then "%40b" into the username.
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          // The first ":" in the userinfo splits the username from the password; any later colons
          // are encoded into the password.
          for (char32_t code_point : buffer_) {
            if (code_point == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                   code_point, EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return Err(kEmptyHost);
          // Rewinds to just before the buffered text so that kHost reads it again. For example,
          // buffer "h:1" at "/" steps back four, and the loop's ++ lands on "h".
          pointer_ -= buffer_.size() + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += c;
        }
        break;

      case State::kHost:
        // Colons inside "[...]" belong to an IPv6 address, not to a port separator.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return Err(kEmptyHost);
          auto host = host_from_buffer();
          if (!host) return Err(host.error());
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer_.empty()) return Err(kEmptyHost);
          auto host = host_from_buffer();
          if (!host) return Err(host.error());
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += c;
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer_ += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            // The check after each digit keeps port below 65536, so it never overflows. "99999"
            // fails at the fifth digit, while "00080" is accepted as 80.
            uint32_t port = 0;
            for (char32_t digit : buffer_) {
              port = port * 10 + (digit - '0');
              if (port > 65535) return Err(kInvalidPort);
            }
            // A port equal to the scheme's default is not stored, which keeps the rule that port_
            // is never the default.
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          // Any other code point, such as the "x" in "h:8x/", fails the parse.
          return Err(kInvalidPort);
        }
        break;

      case State::kFile:
        // Every file URL has a host, which stays empty unless it is later set from the input or
        // the base.
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          // pointer_ steps back so the delimiter reaches the next state. In the drive case,
          // buffer_ stays filled and becomes the first path segment.
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/" names a drive, not a host: the buffer goes on into the path.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host_ = "";
            state_ = State::kPathStart;
          } else {
            auto host = host_from_buffer();
            if (!host) return Err(host.error());
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += c;
        }
        break;

      case State::kPathStart:
        // Special URLs always have a path, and one leading "/" or "\" is consumed as its
        // separator. For other schemes, the path state is entered only while input remains.
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A ".." segment removes the previous one. A final "." or ".." leaves an empty last
          // segment so the path keeps its trailing slash: "/a/b/.." gives ["a",""], shown as
          // "/a/", while "/a/b/../c" gives ["a","c"].
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(to_utf8(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          }
        } else {
          // Code points are encoded as they arrive, and each byte of the encoded text is stored as
          // its own code point. This is why the dot checks above look for "%2e" forms.
          std::string encoded;
          append_percent_encoded(encoded, c, EncodeSet::kPath);
          for (char byte : encoded)
            buffer_ += static_cast<unsigned char>(byte);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_ = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost to trimming on reparse.
          const auto rest = remaining();
          const bool before_end = !rest.empty() && (rest[0] == '?' || rest[0] == '#');
          *url_.opaque_path_ += before_end ? "%20" : " ";
        } else if (c != kEof) {
          append_percent_encoded(*url_.opaque_path_, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // The query is gathered raw and encoded only once it ends. Special schemes use the set
          // that also encodes "'".
          const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (char32_t code_point : buffer_)
            append_percent_encoded(*url_.query_, code_point, set);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          }
        } else {
          buffer_ += c;
        }
        break;

      case State::kFragment:
        if (c != kEof) append_percent_encoded(*url_.fragment_, c, EncodeSet::kFragment);
        break;
    }
    // Ends once a state has run with the pointer on the end of input (it may have stepped
    // back to hand the end to the next state).
    if (pointer_ != static_cast<size_t>(-1) && pointer_ >= input_.size()) break;
  }
  return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Rejects inputs whose byte count does not fit in 32 bits, before any other work is done.
  if (input.size() > 0xFFFFFFFFu) return Err(kTooLong);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  size_t begin = 0, end = input.size();
  // Trimming looks at bytes before UTF-8 decoding, so only ASCII controls and space are removed; a
  // non-ASCII space stays.
  while (begin < end && is_c0_control_or_space(static_cast<unsigned char>(input[begin])))
    ++begin;
  while (end > begin && is_c0_control_or_space(static_cast<unsigned char>(input[end - 1])))
    --end;
  std::u32string code_points = decode_utf8(input.substr(begin, end - begin));
  std::erase_if(code_points, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  return Parser(std::move(code_points), base).run();
}

Result<Url> parse(std::string_view input, std::string_view base) {
  // A base that fails to parse returns its own error, and the input is never tried.
  auto parsed_base = parse(base);
  if (!parsed_base) return parsed_base;
  return parse(input, &*parsed_base);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::string Url::pathname() const {
  // An opaque path is returned as stored. Otherwise each segment gets a leading "/", and an empty
  // segment list gives "".
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // The "@" appears only when a username or password is present; an empty password also omits
    // the ":".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

std::string Url::protocol() const {
  return scheme_ + ":";
}
std::string Url::username() const {
  return username_;
}
std::string Url::password() const {
  return password_;
}

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_.value_or("");
}
std::string Url::port() const {
  return port_ ? std::to_string(*port_) : "";
}
std::string Url::search() const {
  // An empty query and no query both give "", so search() alone cannot tell them apart, while
  // href() still writes the "?".
  return query_ && !query_->empty() ? "?" + *query_ : "";
}
std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : "";
}

}  // namespace lumarelle::url
