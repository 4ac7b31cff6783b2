#include "url/test_data.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumarelle::url::testing {
namespace {

// The surrogate value of a "\uXXXX" escape at `i`, or 0 when there is none.
unsigned surrogate_at(const std::string& text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || (text[i + 1] | 0x20) != 'u') return 0;
  const unsigned value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
  return value >= 0xD800 && value <= 0xDFFF ? value : 0;
}

std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      i += 2;
      continue;
    }
    const unsigned high = surrogate_at(text, i);
    if (high == 0) {
      out += text[i++];
      continue;
    }
    const unsigned low = high <= 0xDBFF ? surrogate_at(text, i + 6) : 0;
    if (low >= 0xDC00) {
      out += text.substr(i, 12);
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

}  // namespace

std::string data_path(const std::string& name) {
  return LUMARELLE_SOURCE_DIR "/tests/url/data/" + name;
}

nlohmann::json load_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

std::vector<nlohmann::json> load_cases(const std::string& name) {
  std::vector<nlohmann::json> cases;
  for (const auto& entry : load_json(data_path(name))) {
    if (entry.is_object()) cases.push_back(entry);
  }
  return cases;
}

void report_figure(const std::string& name, const std::string& line) {
  std::printf("%s\n", line.c_str());
  const std::filesystem::path dir = LUMARELLE_BINARY_DIR "/figures";
  // Creation errors are ignored: if the directory is missing, the ofstream below fails quietly and
  // only the printed line remains.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::ofstream(dir / ("url_" + name + ".txt")) << line << "\n";
}

}  // namespace lumarelle::url::testing
