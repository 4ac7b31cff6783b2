#include "platform/url/url.h"

namespace lumarelle::url {

Result<Url> parse(std::string_view, const Url*) {
  return Err("relative URL without a base");
}

Result<Url> parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return parsed_base;
  return parse(input, &*parsed_base);
}

Result<std::string> parse_host(std::string_view, bool) {
  return Err("empty host");
}

bool Url::is_special() const {
  return false;
}
std::string Url::href() const {
  return {};
}
std::string Url::origin() const {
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
  return {};
}
std::string Url::hostname() const {
  return host_.value_or("");
}
std::string Url::port() const {
  return port_ ? std::to_string(*port_) : "";
}
std::string Url::pathname() const {
  return {};
}
std::string Url::search() const {
  return {};
}
std::string Url::hash() const {
  return {};
}

}  // namespace lumarelle::url
