#include "support/api_standin.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

namespace lumarelle::testing {

namespace {

using nlohmann::json;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback: appends the size*n bytes to the std::string given as WRITEDATA and
// reports them all as taken, since a smaller return makes libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The shapes exclude each other: a reset answer sends only "reset"; a non-pass answer sends a
// status and either parsed JSON or the raw body; a pass answer sends no status. Optional keys
// appear only when they differ from the defaults, so slow(500) becomes
// {"status":201,"body":"","delayMs":500}.
json answer_json(const StandinAnswer& a) {
  json j = json::object();
  if (a.reset) {
    j["reset"] = true;
  } else if (!a.pass) {
    j["status"] = a.status;
    if (a.json) {
      // Parsed so the server receives an embedded object rather than a quoted string; malformed
      // text throws json::parse_error out of the scripting call.
      j["json"] = json::parse(*a.json);
    } else {
      j["body"] = a.body;
    }
    if (!a.headers.empty()) j["headers"] = a.headers;
  }
  // cutAfterBytes is sent only together with pass, so a cut set on an answer with its own status
  // is dropped.
  if (a.pass && a.cut_after_bytes) j["cutAfterBytes"] = *a.cut_after_bytes;
  if (a.delay_ms > 0) j["delayMs"] = a.delay_ms;
  if (a.times != 1) j["times"] = a.times;
  if (!a.method.empty()) j["method"] = a.method;
  return j;
}

// An empty vector still yields {"answers":[]}, which set_audio_default relies on to send a default
// without scripted answers.
json answers_json(const std::vector<StandinAnswer>& answers) {
  json list = json::array();
  for (const auto& a : answers)
    list.push_back(answer_json(a));
  return json{{"answers", list}};
}

json rates_json(const FaultRates& r) {
  return json{{"burst503", r.burst503}, {"reset", r.reset}, {"unauthorized", r.unauthorized},
              {"ended", r.ended},       {"slow", r.slow},   {"cut", r.cut}};
}

// A missing key and a JSON null both give nullopt; a present value that is not a string makes
// get<std::string> throw type_error.
std::optional<std::string> opt_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Absent or non-integer status maps to 0, the value the records use for a reset connection.
int status_of(const json& j) {
  auto it = j.find("status");
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Each value must convert to uint64_t. A null argument, as stats() produces for a missing kind,
// iterates as empty and gives an empty map.
std::map<std::string, uint64_t> counts(const json& j) {
  std::map<std::string, uint64_t> m;
  for (auto& [k, v] : j.items())
    m[k] = v.get<uint64_t>();
  return m;
}

}  // namespace

StandinAnswer answer(int status, std::string body) {
  StandinAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The detail goes through dump so that quotes and escapes in it survive; answer_json parses the
// text back into {"detail": ...}.
StandinAnswer answer_detail(int status, const std::string& detail) {
  StandinAnswer a;
  a.status = status;
  a.json = json{{"detail", detail}}.dump();
  return a;
}

StandinAnswer reset_connection() {
  StandinAnswer a;
  a.reset = true;
  return a;
}

StandinAnswer slow(int delay_ms, int status) {
  StandinAnswer a;
  a.status = status;
  a.delay_ms = delay_ms;
  return a;
}

// Takes the answer by value and returns the changed copy, so builders can be nested, as in
// on("PATCH", cut_after(1000)).
StandinAnswer on(std::string method, StandinAnswer a) {
  a.method = std::move(method);
  return a;
}

// The status keeps its default of 201, but answer_json does not send it because pass is set.
StandinAnswer slow_pass(int delay_ms) {
  StandinAnswer a;
  a.pass = true;
  a.delay_ms = delay_ms;
  return a;
}

StandinAnswer cut_after(uint64_t bytes) {
  StandinAnswer a;
  a.pass = true;
  a.cut_after_bytes = bytes;
  return a;
}

// Reads the whole file on each call; a path that cannot be opened gives an empty vector.
std::vector<uint8_t> TusUpload::read_bytes() const {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects 6 bits per alphabet character and emits a byte whenever at least 8 are pending. For
// "TWE=", T (19) and W (22) make 12 bits and emit byte 77; E (4) brings 10 bits and emits byte 97;
// '=' is skipped and the 2 leftover bits are dropped. High bits fall off the unsigned acc
// harmlessly, because only the lowest bits+8 are read.
std::vector<uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  // Every 4 characters carry at most 3 bytes.
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    // Skipping, rather than stopping, also lets line breaks and whitespace through.
    if (v < 0) continue;  // padding and anything else
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// When mkdtemp fails, the test is marked failed and server_ stays null, so running() is false and
// port() is 0.
ApiStandin::ApiStandin() {
  init_curl_once();
  // mkdtemp replaces the trailing XXXXX in place, which is why the writable base.data() is passed.
  std::string base = std::filesystem::temp_directory_path() / "lumarelle-standin-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  temp_dir_ = base;
  tus_dir_ = temp_dir_ + "/tus";
  // tus_dir_ is not created here; it is only passed to the Node script as its argument.
  server_ = std::make_unique<NodeServer>("api_standin.mjs", std::vector<std::string>{tus_dir_});
  base_url_ = server_->base_url();
}

ApiStandin::~ApiStandin() {
  // The server is stopped before its tus directory is deleted; the error_code overload keeps a
  // failed removal from throwing out of the destructor.
  stop();
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

void ApiStandin::stop() {
  if (server_) server_->stop();
}

// Uses a fresh easy handle per call. The JSON body is attached only for POST, so GET ignores
// json_body. NOSIGNAL keeps libcurl from using signals for its 30 s timeout in multithreaded
// tests.
std::string ApiStandin::control(const std::string& method, const std::string& path,
                                const std::string& json_body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ADD_FAILURE() << "curl_easy_init failed";
    return {};
  }
  std::string url = base_url_ + path;
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // status stays 0 when the transfer failed before any response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    ADD_FAILURE() << "stand-in control " << method << " " << path << ": " << curl_easy_strerror(rc);
    return {};
  }
  // A non-200 answer fails the test but still returns its body; a transport error returns "",
  // which the readers' non-throwing parse turns into empty results.
  if (status != 200) {
    ADD_FAILURE() << "stand-in control " << method << " " << path << " answered " << status << ": "
                  << response;
  }
  return response;
}

void ApiStandin::set_token(std::optional<std::string> token, int refused_status) {
  json j{{"status", refused_status}};
  // An absent token is sent as JSON null rather than left out.
  j["token"] = token ? json(*token) : json(nullptr);
  control("POST", "/_control/token", j.dump());
}

void ApiStandin::script_audio(const std::vector<StandinAnswer>& answers) {
  control("POST", "/_control/audio/script", answers_json(answers).dump());
}

void ApiStandin::set_audio_default(const StandinAnswer& a) {
  json j = answers_json({});
  j["default"] = answer_json(a);
  control("POST", "/_control/audio/script", j.dump());
}

// The three end_meeting calls share one endpoint and differ only by which key they send:
// fromOffsetMs, afterStored, or neither.
void ApiStandin::end_meeting_from_offset(const std::string& meeting_id, uint64_t offset_ms) {
  control("POST", "/_control/audio/ended",
          json{{"meetingId", meeting_id}, {"fromOffsetMs", offset_ms}}.dump());
}

void ApiStandin::end_meeting_after_stored(const std::string& meeting_id, uint64_t stored) {
  control("POST", "/_control/audio/ended",
          json{{"meetingId", meeting_id}, {"afterStored", stored}}.dump());
}

void ApiStandin::end_meeting_now(const std::string& meeting_id) {
  control("POST", "/_control/audio/ended", json{{"meetingId", meeting_id}}.dump());
}

void ApiStandin::script_tus(const std::vector<StandinAnswer>& answers) {
  control("POST", "/_control/tus/script", answers_json(answers).dump());
}

void ApiStandin::set_random_faults(const RandomFaults& f) {
  json j{{"seed", f.seed},
         {"audio", rates_json(f.audio)},
         {"tus", rates_json(f.tus)},
         {"slowMs", f.slow_ms},
         {"burst", json::array({f.burst_min, f.burst_max})}};
  control("POST", "/_control/random", j.dump());
}

void ApiStandin::clear_random_faults() {
  // A null seed is the off switch for random faults.
  control("POST", "/_control/random", R"({"seed":null})");
}

std::vector<ReceivedChunk> ApiStandin::chunks(const std::optional<std::string>& meeting_id,
                                              bool with_bytes) {
  std::string path = "/_control/chunks?bytes=" + std::string(with_bytes ? "1" : "0");
  if (meeting_id) {
    // The meeting id is URL-escaped so that characters like '&' or spaces cannot break the query;
    // the escaped copy is freed with curl_free.
    char* escaped =
        curl_easy_escape(nullptr, meeting_id->c_str(), static_cast<int>(meeting_id->size()));
    path += "&meetingId=" + std::string(escaped);
    curl_free(escaped);
  }
  std::vector<ReceivedChunk> out;
  // allow_exceptions=false turns an empty or invalid response into a discarded value, which fails
  // is_array(); fields read with at() still throw out_of_range when missing.
  json list = json::parse(control("GET", path), nullptr, false);
  if (!list.is_array()) return out;
  for (const json& c : list) {
    ReceivedChunk r;
    r.seq = c.at("seq").get<std::size_t>();
    r.meeting_id = c.at("meetingId").get<std::string>();
    r.offset_ms = opt_string(c, "offsetMs");
    r.sources = opt_string(c, "sources");
    r.query = c.at("query").get<std::string>();
    r.content_type = opt_string(c, "contentType").value_or("");
    r.authorization = opt_string(c, "authorization").value_or("");
    r.status = status_of(c);
    r.stored = c.at("stored").get<bool>();
    r.time_ms = c.at("time").get<int64_t>();
    // Bodies arrive as base64 text only when bytes=1 was asked for; otherwise r.bytes stays empty.
    if (with_bytes) r.bytes = base64_decode(c.at("bytes").get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ReceivedChunk> ApiStandin::stored_chunks(const std::optional<std::string>& meeting_id) {
  std::vector<ReceivedChunk> all = chunks(meeting_id, true);
  std::vector<ReceivedChunk> out;
  for (auto& c : all) {
    if (c.stored) out.push_back(std::move(c));
  }
  return out;
}

std::vector<TusUpload> ApiStandin::tus_uploads() {
  std::vector<TusUpload> out;
  json list = json::parse(control("GET", "/_control/tus/uploads"), nullptr, false);
  if (!list.is_array()) return out;
  for (const json& u : list) {
    TusUpload t;
    t.id = u.at("id").get<std::string>();
    // size stays nullopt when the key is missing or not a number, so such an upload never counts
    // as complete.
    if (u.contains("size") && u["size"].is_number()) t.size = u["size"].get<uint64_t>();
    t.offset = u.at("offset").get<uint64_t>();
    for (auto& [k, v] : u.at("metadata").items()) {
      // Non-string metadata values are kept as their JSON text.
      t.metadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    t.path = u.at("path").get<std::string>();
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<TusRequest> ApiStandin::tus_requests() {
  std::vector<TusRequest> out;
  json list = json::parse(control("GET", "/_control/tus/requests"), nullptr, false);
  if (!list.is_array()) return out;
  for (const json& r : list) {
    TusRequest t;
    t.method = r.at("method").get<std::string>();
    t.path = r.at("path").get<std::string>();
    t.upload_offset = opt_string(r, "uploadOffset");
    t.upload_length = opt_string(r, "uploadLength");
    t.upload_metadata = opt_string(r, "uploadMetadata");
    t.content_length = opt_string(r, "contentLength");
    t.authorization = opt_string(r, "authorization").value_or("");
    t.status = status_of(r);
    out.push_back(std::move(t));
  }
  return out;
}

StandinStats ApiStandin::stats() {
  StandinStats s;
  json j = json::parse(control("GET", "/_control/stats"), nullptr, false);
  if (!j.is_object()) return s;
  // operator[] on this non-const object yields null for missing keys, so a missing count throws
  // type_error, while a missing fault map becomes empty in counts().
  s.audio_requests = j["requests"]["audio"].get<uint64_t>();
  s.tus_requests = j["requests"]["tus"].get<uint64_t>();
  s.audio_faults = counts(j["faults"]["audio"]);
  s.tus_faults = counts(j["faults"]["tus"]);
  s.token_revoked = j["tokenRevoked"].get<bool>();
  s.chunks_stored = j["chunksStored"].get<uint64_t>();
  return s;
}

// Polls without bodies to keep each request small. The count is checked before the deadline, so a
// zero limit still makes one poll: with 2 of 3 chunks stored, it answers false at once.
bool ApiStandin::wait_for_stored(std::size_t count, std::chrono::milliseconds limit,
                                 const std::optional<std::string>& meeting_id) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t stored = 0;
    for (const auto& c : chunks(meeting_id, false))
      stored += c.stored ? 1 : 0;
    if (stored >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ApiStandin::wait_for_complete_uploads(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t complete = 0;
    for (const auto& u : tus_uploads())
      complete += u.size && u.offset == *u.size ? 1 : 0;
    if (complete >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ApiStandin::reset() {
  control("POST", "/_control/reset", "{}");
}

}  // namespace lumarelle::testing
