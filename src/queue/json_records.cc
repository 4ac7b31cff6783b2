#include "queue/json_records.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace lumarelle::queue {
namespace {

using Json = nlohmann::json;

// One field value as the reader saw it. Nested objects and arrays are only a kind: no record
// field accepts them, so their content is never kept.
struct Value {
  enum class Kind { kNull, kBool, kString, kUnsigned, kNegative, kFloat, kCompound };
  Kind kind = Kind::kNull;
  bool boolean = false;
  uint64_t number = 0;
  std::string text;

  static Value of(Kind kind, bool boolean = false, uint64_t number = 0, std::string text = {}) {
    Value v;
    v.kind = kind;
    v.boolean = boolean;
    v.number = number;
    v.text = std::move(text);
    return v;
  }
};

// Reads the top level of a record file through the SAX interface, which (unlike the DOM
// parser) lets a key that is given twice be seen and refused.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  explicit RecordReader(std::array<std::string_view, 2> keys) : keys_(keys) {}

  enum class Top { kNone, kObject, kArray };
  Top top() const { return top_; }
  // Object form: the record's two fields, nullopt when absent.
  const std::array<std::optional<Value>, 2>& fields() const { return fields_; }
  // Array form: the first elements (at most three kept) and how many there were.
  const std::vector<Value>& elements() const { return elements_; }
  size_t element_count() const { return element_count_; }

  bool null() override { return value(Value::of(Value::Kind::kNull)); }
  bool boolean(bool v) override { return value(Value::of(Value::Kind::kBool, v)); }
  bool number_integer(number_integer_t) override {
    return value(Value::of(Value::Kind::kNegative));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Value::of(Value::Kind::kUnsigned, false, v));
  }
  bool number_float(number_float_t, const string_t&) override {
    return value(Value::of(Value::Kind::kFloat));
  }
  bool string(string_t& v) override {
    return value(
        Value::of(Value::Kind::kString, false, 0, depth_ == 1 ? std::move(v) : std::string()));
  }
  bool binary(binary_t&) override { return value(Value::of(Value::Kind::kCompound)); }
  bool start_object(std::size_t) override { return start(Top::kObject); }
  bool start_array(std::size_t) override { return start(Top::kArray); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_field_ = -1;
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (k != keys_[i]) continue;
      if (seen_[i]) return false;  // a record key given twice: the file is invalid
      seen_[i] = true;
      current_field_ = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(Value v) {
    if (depth_ == 0) return false;  // a bare scalar is no record
    if (depth_ > 1) return true;    // inside a skipped value
    if (top_ == Top::kObject) {
      if (current_field_ >= 0) fields_[current_field_] = std::move(v);
      current_field_ = -1;
    } else {
      if (elements_.size() < 3) elements_.push_back(std::move(v));
      ++element_count_;
    }
    return true;
  }

  bool start(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (!value(Value::of(Value::Kind::kCompound))) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool end() {
    --depth_;
    return true;
  }

  const std::array<std::string_view, 2> keys_;
  Top top_ = Top::kNone;
  int depth_ = 0;
  int current_field_ = -1;
  std::array<bool, 2> seen_{};
  std::array<std::optional<Value>, 2> fields_;
  std::vector<Value> elements_;
  size_t element_count_ = 0;
};

// Parses `text` as a record with the given keys and answers its two fields (nullopt for an
// absent one), or nullopt when the text is no valid record of either form.
std::optional<std::array<std::optional<Value>, 2>> read_record(
    std::string_view text, std::array<std::string_view, 2> keys) {
  // The parser would skip a byte order mark; the file must hold nothing but the value and
  // JSON whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser also takes a zero byte for the end of its input and would ignore whatever
  // follows the value; valid JSON holds no raw zero byte anywhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  RecordReader reader(keys);
  if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  switch (reader.top()) {
    case RecordReader::Top::kObject:
      return reader.fields();
    case RecordReader::Top::kArray: {
      const size_t n = reader.element_count();
      if (n != 1 && n != 2) return std::nullopt;
      std::array<std::optional<Value>, 2> fields;
      for (size_t i = 0; i < n; ++i)
        fields[i] = reader.elements()[i];
      return fields;
    }
    case RecordReader::Top::kNone:
      break;
  }
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string meeting_meta_json(const MeetingMeta& meta) {
  std::string out = "{\"apiUrl\":";
  append_json_string(out, meta.api_url);
  out += meta.ended ? ",\"ended\":true}" : ",\"ended\":false}";
  return out;
}

std::string tus_state_json(uint64_t offset_ms, std::string_view location) {
  std::string out = "{\"offsetMs\":" + std::to_string(offset_ms) + ",\"location\":";
  append_json_string(out, location);
  out.push_back('}');
  return out;
}

std::optional<MeetingMeta> parse_meeting_meta(std::string_view text) {
  const auto fields = read_record(text, {"apiUrl", "ended"});
  if (!fields) return std::nullopt;
  const auto& [api_url, ended] = *fields;
  if (!api_url || api_url->kind != Value::Kind::kString) return std::nullopt;
  MeetingMeta meta{api_url->text, false};
  if (ended) {
    if (ended->kind != Value::Kind::kBool) return std::nullopt;
    meta.ended = ended->boolean;
  }
  return meta;
}

std::optional<TusState> parse_tus_state(std::string_view text) {
  const auto fields = read_record(text, {"offsetMs", "location"});
  if (!fields) return std::nullopt;
  const auto& [offset, location] = *fields;
  if (!offset || offset->kind != Value::Kind::kUnsigned) return std::nullopt;
  if (!location || location->kind == Value::Kind::kNull) return TusState{offset->number, {}};
  if (location->kind != Value::Kind::kString) return std::nullopt;
  return TusState{offset->number, location->text};
}

}  // namespace lumarelle::queue
