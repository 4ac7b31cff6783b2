/*
 * Resolves the web address from four sources in turn: the settings file in the config directory,
 * an environment variable, a build default and a development default. The first value that parses
 * as an http or https URL with a host is taken. Settings file content passes through prepare_json
 * before the nlohmann parser, and a repeated top-level "webUrl" is refused. save_web_url writes a
 * checked URL back in canonical form, and view and to_json report the result.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace lumarelle::settings {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at `pos`; answers its length, or 0 when it is malformed.
size_t decode(std::string_view s, size_t pos, char32_t& out) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(pos);
  size_t len;
  char32_t c;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence running past the end of the text is malformed, rather than being read out of range.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(pos + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values above U+10FFFF and surrogates are refused: E0 80 80 decodes to 0, which
  // is below the three-byte minimum 0x800.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    size_t len = decode(s, pos, c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Text for display: each maximal ill-formed subpart of the UTF-8 (a lead byte and the
// continuation bytes that could still have begun a well-formed sequence) becomes one U+FFFD,
// so that a path of arbitrary bytes can be shown and sent as JSON.
std::string display_form(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    if (size_t len = decode(s, pos, c); len > 0) {
      out.append(s.substr(pos, len));
      pos += len;
      continue;
    }
    const unsigned char lead = static_cast<unsigned char>(s[pos]);
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // The second byte's range narrows for E0, ED, F0 and F4, matching decode's checks. A byte that
    // cannot lead (80 to C1, F5 and above) keeps need at 0 and is replaced alone.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t n = 1;
    // Stopping at the end of the text turns a truncated final sequence into one replacement.
    while (n <= need && pos + n < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[pos + n]);
      // For E2 82 41, the 82 fits and the 41 breaks the loop, so E2 82 become one U+FFFD and 41 is
      // copied on the next pass.
      if (n == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
      ++n;
    }
    out += "\xEF\xBF\xBD";
    pos += n;
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // A file that cannot be opened and a failed read both answer nullopt; an empty file answers an
  // empty string.
  if (in.bad()) return std::nullopt;
  return content.str();
}

// The value of one source, or none when it has none.
std::optional<std::string> settings_file_value(const ConfigDir& config_dir) {
  auto file = path(config_dir);
  // Each failure (no config directory, an unreadable file, invalid JSON) answers no value, so
  // resolve moves on to the next source instead of stopping.
  if (!file) return std::nullopt;
  auto content = read_file(*file);
  if (!content) return std::nullopt;
  auto parsed = parse_settings(*content);
  if (!parsed) return std::nullopt;
  return parsed->web_url;
}

std::optional<std::string> env_value() {
  const char* value = std::getenv(std::string(kEnvVar).c_str());
  // An unset variable, or one whose value is not well-formed UTF-8, counts as no value.
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && is_digit(s[i]))
      ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading 0 takes no further digits, so "01" stops after the 0 and fails the final length
  // test.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Prepares a settings file's content for the JSON reader, which skips a leading byte order
// mark, stops at a NUL byte and refuses numbers beyond a double's range. Neither a byte order
// mark nor a NUL byte is JSON, so either makes the file unreadable. A number is never a usable
// "webUrl", so every well-formed number outside strings is read as 0; a malformed one is left
// for the reader to refuse.
Result<std::string> prepare_json(std::string_view content) {
  // Refused here rather than left to the reader, which would skip it.
  if (content.starts_with("\xEF\xBB\xBF")) return Err("byte order mark before the JSON value");
  std::string out;
  out.reserve(content.size());
  bool in_string = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\0') return Err("NUL byte in the JSON text");
    if (in_string) {
      out += c;
      // A backslash copies the next character too, so an escaped quote does not end the string. A
      // NUL after the backslash is left for the next pass to refuse.
      if (c == '\\' && i + 1 < content.size() && content[i + 1] != '\0') {
        out += content[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '-' || is_digit(c)) {
      size_t end = i;
      // Takes the whole run of characters that may appear in a number. So "1e999" becomes 0, while
      // "01" or "1-2" is copied unchanged for the reader to refuse.
      while (end < content.size() &&
             (is_digit(content[end]) || content[end] == '-' || content[end] == '+' ||
              content[end] == '.' || content[end] == 'e' || content[end] == 'E')) {
        ++end;
      }
      const std::string_view number = content.substr(i, end - i);
      if (is_json_number(number)) {
        out += '0';
      } else {
        out += number;
      }
      i = end - 1;
    } else {
      out += c;
      if (c == '"') in_string = true;
    }
  }
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    size_t len = decode(text, begin, c);
    // Stops at the first malformed byte, which is never trimmed.
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    // Steps back over continuation bytes to the last lead byte. Trimming stops there unless that
    // sequence decodes to exactly the remaining bytes and is white space.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c;
    size_t len = decode(text, start, c);
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::filesystem::path> path(const ConfigDir& config_dir) {
  // Without a config directory there is no settings file: reads answer no value and saving fails.
  if (!config_dir) return std::nullopt;
  return *config_dir / kFileName;
}

Result<url::Url> parse_web_url(std::string_view text) {
  auto parsed = url::parse(trim_white_space(text));
  if (!parsed) return Err("not a URL: " + parsed.error());
  // Any other scheme, or an address without a host name, is refused even when it parses.
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) {
    return Err("use an http:// or https:// address");
  }
  return std::move(*parsed);
}

ResolvedWebUrl resolve(const ConfigDir& config_dir) {
  struct Source {
    const char* name;
    std::optional<std::string> value;
  };
  // Sources are read lazily, in order, so a later one is not looked at once one answers.
  for (int i = 0; i < 4; ++i) {
    Source source;
    switch (i) {
      case 0:
        source = {"settings", settings_file_value(config_dir)};
        break;
      case 1:
        source = {"env", env_value()};
        break;
      case 2:
        source = {"build", std::string(kBuildDefault)};
        break;
      default:
        source = {"dev-default", kDevDefault ? std::optional<std::string>(std::string(*kDevDefault))
                                             : std::nullopt};
        break;
    }
    // A missing or blank value passes on to the next source, and so does an unparseable one. A
    // blank settings file with a valid environment value gives "env".
    if (!source.value || trim_white_space(*source.value).empty()) continue;
    auto parsed = parse_web_url(*source.value);
    if (parsed) return ResolvedWebUrl{std::move(*parsed), source.name};
  }
  return ResolvedWebUrl{std::nullopt, "none"};
}

Result<Settings> parse_settings(std::string_view content) {
  bool repeated = false;
  nlohmann::json::parser_callback_t watch = [&repeated, seen = false](
                                                int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) mutable {
    // Only keys at depth 1 are counted. Reporting waits until after parsing, since the parsed
    // object holds one value per key.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "webUrl") {
      if (seen) repeated = true;
      seen = true;
    }
    return true;
  };
  auto text = prepare_json(content);
  if (!text) return Err(text.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text->begin(), text->end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  if (repeated) return Err("duplicate field `webUrl`");
  Settings settings;
  const auto take = [&](const nlohmann::json& value) -> Result<Settings> {
    if (value.is_null()) return settings;
    if (!value.is_string()) return Err("invalid type for `webUrl`: expected a string or null");
    settings.web_url = value.get<std::string>();
    return settings;
  };
  // An object may lack "webUrl". An array is accepted with no element or one, so ["text"] and
  // [null] are read like the object form; anything else is refused.
  if (doc.is_object()) {
    auto it = doc.find("webUrl");
    if (it == doc.end()) return settings;
    return take(*it);
  }
  if (doc.is_array()) {
    if (doc.empty()) return settings;
    if (doc.size() > 1) return Err("invalid length: expected an array of one element");
    return take(doc[0]);
  }
  return Err("invalid type: expected an object");
}

std::string file_content(const url::Url& url) {
  // The href is written through the JSON serializer, so quotes and backslashes in it are escaped.
  return "{\n  \"webUrl\": " + nlohmann::json(url.href()).dump() + "\n}";
}

Result<url::Url> save_web_url(const ConfigDir& config_dir, std::string_view text) {
  auto parsed = parse_web_url(text);
  if (!parsed) return Err(parsed.error());
  auto file = path(config_dir);
  if (!file) return Err("no config directory");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return Err(ec.message());
  const std::string content = file_content(*parsed);
  // Written in place (created, or truncated and replaced whole).
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(std::strerror(errno));
  size_t done = 0;
  // Partial writes continue from where they stopped, and EINTR retries the same write.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return Err(std::strerror(error));
    }
    done += size_t(n);
  }
  // A failed close is reported as a failed save. On success the parsed URL is answered, not the
  // given text.
  if (::close(fd) != 0) return Err(std::strerror(errno));
  return std::move(*parsed);
}

SettingsView view(const ConfigDir& config_dir) {
  ResolvedWebUrl resolved = resolve(config_dir);
  SettingsView v;
  if (resolved.url) v.web_url = resolved.url->href();
  v.source = resolved.source;
  // settings_file stays empty without a config directory; otherwise ill-formed bytes in the path
  // show as U+FFFD.
  if (auto file = path(config_dir)) v.settings_file = display_form(file->string());
  return v;
}

std::optional<url::Url> web_url(const ConfigDir& config_dir) {
  return resolve(config_dir).url;
}

nlohmann::ordered_json to_json(const SettingsView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A missing address is written as null, which keeps the key present. ordered_json keeps the keys
  // in insertion order.
  j["webUrl"] = v.web_url ? nlohmann::ordered_json(*v.web_url) : nlohmann::ordered_json(nullptr);
  j["source"] = v.source;
  j["settingsFile"] = v.settings_file;
  return j;
}

}  // namespace lumarelle::settings
