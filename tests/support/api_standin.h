// The API stand-in (tests/servers/api_standin.mjs) run for the length of a test: it takes live
// chunk posts and tus uploads on 127.0.0.1, answers as the test scripts it, and lets the test
// inspect what it received.
//
//   ApiStandin api;                                   // fresh server and tus directory
//   api.set_token("t1");
//   api.script_audio({answer(503), answer(503), answer_detail(400, "bad chunk")});
//   ... run the code under test against api.base_url() ...
//   auto chunks = api.stored_chunks("m1");            // meeting id, offsetMs, sources, bytes
//   auto uploads = api.tus_uploads();                 // metadata, offset, bytes on disk
//
// Control requests are plain libcurl calls; a control request that fails fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/node_server.h"

namespace lumarelle::testing {

// How the stand-in answers one request.
struct StandinAnswer {
  int status = 201;
  std::string body;                 // sent as is ...
  std::optional<std::string> json;  // ... unless this JSON text is given (Content-Type JSON)
  std::map<std::string, std::string> headers;
  int delay_ms = 0;    // wait before answering (tus: before handing over, without a status)
  bool reset = false;  // reset the connection instead of answering
  bool pass = false;   // tus only: no status of its own, the tus server answers (after delay)
  std::optional<uint64_t> cut_after_bytes;  // tus only, with pass: reset after about n bytes
  int times = 1;                            // how many requests this answer serves
  std::string method;  // tus only: "POST", "HEAD" or "PATCH"; empty matches any request
};

StandinAnswer answer(int status, std::string body = "");
// A JSON object body {"detail": detail}.
StandinAnswer answer_detail(int status, const std::string& detail);
StandinAnswer reset_connection();
// Waits `delay_ms`, then answers `status`.
StandinAnswer slow(int delay_ms, int status = 201);
// tus: only for requests of `method` ("POST", "HEAD", "PATCH").
StandinAnswer on(std::string method, StandinAnswer a);
// tus: waits, then lets the tus server answer.
StandinAnswer slow_pass(int delay_ms);
// tus: the tus server takes the request, and the connection breaks after about `bytes` bytes
// of its body; the server keeps what it received.
StandinAnswer cut_after(uint64_t bytes);

// One live chunk post as the stand-in saw it.
struct ReceivedChunk {
  std::size_t seq = 0;  // order of arrival over all posts
  std::string meeting_id;
  std::optional<std::string> offset_ms;  // the "offsetMs" query value as sent
  std::optional<std::string> sources;    // the "sources" query value; none when absent
  std::string query;                     // the whole query text
  std::string content_type;
  std::string authorization;   // the Authorization header as sent ("" when absent)
  int status = 0;              // the answer; 0 when the connection was reset
  bool stored = false;         // answered 2xx
  int64_t time_ms = 0;         // since the stand-in started
  std::vector<uint8_t> bytes;  // the body (empty unless asked for)
};

// One upload in the tus file store.
struct TusUpload {
  std::string id;
  std::optional<uint64_t> size;                 // "Upload-Length"
  uint64_t offset = 0;                          // bytes received
  std::map<std::string, std::string> metadata;  // decoded "Upload-Metadata"
  std::string path;                             // the stored file
  std::vector<uint8_t> read_bytes() const;
};

// One request on the tus path.
struct TusRequest {
  std::string method;
  std::string path;
  std::optional<std::string> upload_offset;
  std::optional<std::string> upload_length;
  std::optional<std::string> upload_metadata;
  std::optional<std::string> content_length;
  std::string authorization;
  int status = 0;  // 0 when reset
};

// Probabilities per request of each random fault.
struct FaultRates {
  double burst503 = 0;      // a burst of 503 answers (length drawn from burst_min..burst_max)
  double reset = 0;         // the connection is reset
  double unauthorized = 0;  // every request answers 401 until the test sets a new token
  double ended = 0;         // live posts only: the meeting ends (409 from then on)
  double slow = 0;          // the answer waits slow_ms
  double cut = 0;           // tus PATCH only: the connection breaks part-way through the body
};

struct RandomFaults {
  uint32_t seed = 1;
  FaultRates audio;
  FaultRates tus;
  int slow_ms = 2000;
  int burst_min = 1;
  int burst_max = 4;
};

struct StandinStats {
  uint64_t audio_requests = 0;
  uint64_t tus_requests = 0;
  // Injected faults by kind: "burst503", "reset", "unauthorized", "ended", "slow", "cut",
  // "scripted".
  std::map<std::string, uint64_t> audio_faults;
  std::map<std::string, uint64_t> tus_faults;
  bool token_revoked = false;
  uint64_t chunks_stored = 0;
};

class ApiStandin {
 public:
  // Starts the stand-in with a new temporary tus directory (removed again by the destructor).
  ApiStandin();
  ~ApiStandin();
  ApiStandin(const ApiStandin&) = delete;
  ApiStandin& operator=(const ApiStandin&) = delete;

  bool running() const { return server_ && server_->running() && server_->port() != 0; }
  // Kills the server (the tus directory stays until destruction): requests then fail to connect.
  void stop();
  uint16_t port() const { return server_ ? server_->port() : 0; }
  // "http://127.0.0.1:<port>": the API base address for the code under test.
  std::string base_url() const { return base_url_; }
  const std::string& tus_dir() const { return tus_dir_; }

  // The token the stand-in expects (std::nullopt: no check), and the status of a refused
  // sign-in (401 or 403). Also ends a random revocation.
  void set_token(std::optional<std::string> token, int refused_status = 401);

  // Answers for the next live posts, in order; afterwards `set_audio_default` (201).
  void script_audio(const std::vector<StandinAnswer>& answers);
  void set_audio_default(const StandinAnswer& a);
  // Posts of `meeting_id` answer 409 once their offset is at least `offset_ms` ...
  void end_meeting_from_offset(const std::string& meeting_id, uint64_t offset_ms);
  // ... once `stored` of its chunks have been stored ...
  void end_meeting_after_stored(const std::string& meeting_id, uint64_t stored);
  // ... or from now on.
  void end_meeting_now(const std::string& meeting_id);

  // Answers that replace the tus server's for the next matching tus requests.
  void script_tus(const std::vector<StandinAnswer>& answers);

  void set_random_faults(const RandomFaults& faults);
  void clear_random_faults();

  // Every live post seen (of one meeting when given), oldest first, with its body.
  std::vector<ReceivedChunk> chunks(const std::optional<std::string>& meeting_id = std::nullopt,
                                    bool with_bytes = true);
  // Only the posts answered 2xx.
  std::vector<ReceivedChunk> stored_chunks(
      const std::optional<std::string>& meeting_id = std::nullopt);
  std::vector<TusUpload> tus_uploads();
  std::vector<TusRequest> tus_requests();
  StandinStats stats();

  // Polls until at least `count` chunks (of one meeting when given) are stored, or `limit`
  // passes; answers whether the count was reached.
  bool wait_for_stored(std::size_t count, std::chrono::milliseconds limit,
                       const std::optional<std::string>& meeting_id = std::nullopt);
  // Polls until at least `count` tus uploads hold all their bytes, or `limit` passes.
  bool wait_for_complete_uploads(std::size_t count, std::chrono::milliseconds limit);

  // Forgets everything received and scripted, and empties the tus directory.
  void reset();

  // One control request: answers the response body; fails the test on a transport error or
  // a status other than 200.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& json_body = "");

 private:
  std::string temp_dir_;
  std::string tus_dir_;
  std::string base_url_;
  std::unique_ptr<NodeServer> server_;
};

// Standard Base64 decoding (padding optional); used for the bodies the stand-in sends back.
std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace lumarelle::testing
