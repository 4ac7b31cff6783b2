// Wall time of uploading a 190 MiB file (199,229,440 bytes, the merge size cap) to a local
// @tus/server with its file store:
//   BM_TusClientUpload: TusClient::upload, a creation and 38 PATCHes of 5 MiB over one reused
//                       connection;
//   BM_CurlCliUpload:   the curl command-line tool on the same server and the same bytes, a
//                       creation POST and then one PATCH streaming the whole file;
//   BM_CurlCliPieces:   the curl command-line tool sending the same 5 MiB PATCH sequence as
//                       TusClient: one curl process, the pieces (split beforehand into files)
//                       chained with --next over one reused connection.
// Both check that the server holds every byte, then remove the upload. After the runs the
// program prints the ratio of the mean wall times.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/node_server.h"
#include "tus/tus_client.h"

namespace {

using lumarelle::TusClient;
using lumarelle::TusResult;
namespace fs = std::filesystem;

// This is exactly 190 × 1,048,576 bytes, a whole number of MiB. The generator loop below therefore
// ends on the last byte, and 5 MiB pieces divide it into exactly 38.
constexpr uint64_t kSize = 199'229'440;
// Both the TusClient run and the curl creation POST (through `encode_metadata`) send these same
// pairs.
const TusClient::Metadata kMetadata = {{"meetingId", "bench"},
                                       {"offsetMs", "0"},
                                       {"filename", "lumarelle-bench-0.wav"},
                                       {"filetype", "audio/wav"}};

// Built once on first use through `fixture()` and shared by all three benchmarks. It is destroyed
// at program exit.
struct Fixture {
  fs::path root;
  fs::path store;
  fs::path file;
  std::vector<fs::path> pieces;  // the file cut into 5 MiB parts, for the curl sequence
  std::unique_ptr<lumarelle::testing::NodeServer> server;
  std::shared_ptr<lumarelle::http::Client> http;

  Fixture() {
    // `mkdtemp` fills in the trailing XXXXXX inside `templ`'s own buffer, so `templ` must outlive
    // that call.
    std::string templ = (fs::temp_directory_path() / "lumarelle-bench-tus-XXXXXX").string();
    root = mkdtemp(templ.data());
    store = root / "store";
    file = root / "merged.wav";
    std::vector<char> bytes(1 << 20);
    uint32_t x = 12345;
    std::ofstream out(file, std::ios::binary);
    // Each pass writes a 1 MiB buffer; because `kSize` is a whole number of MiB, the file ends at
    // exactly `kSize` bytes.
    for (uint64_t written = 0; written < kSize; written += bytes.size()) {
      for (auto& b : bytes) {
        // The fixed seed and 32-bit wraparound give the same bytes on every run; each byte is the
        // top 8 bits of the state.
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
      }
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out.close();
    std::ifstream in(file, std::ios::binary);
    std::vector<char> piece(TusClient::kChunkSize);
    for (uint64_t at = 0; at < kSize; at += piece.size()) {
      // The last piece holds whatever remains: at offset 188,743,680 with 5 MiB pieces, n is
      // 10,485,760.
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), kSize - at));
      in.read(piece.data(), static_cast<std::streamsize>(n));
      pieces.push_back(root / ("piece-" + std::to_string(pieces.size())));
      std::ofstream(pieces.back(), std::ios::binary)
          .write(piece.data(), static_cast<std::streamsize>(n));
    }
    // The server gets the store directory as its argument, which is why `complete_and_removed` can
    // inspect stored uploads directly on disk.
    server = std::make_unique<lumarelle::testing::NodeServer>(
        "tus_server.mjs", std::vector<std::string>{store.string()});
    http = lumarelle::http::Client::create();
  }
  ~Fixture() {
    // The server stops before its store directory is deleted.
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string endpoint() const { return server->base_url() + "/v1/uploads"; }

  // Checks that the upload at `location` is complete, then removes it from the store.
  bool complete_and_removed(const std::string& location) {
    // The upload id is the text after the last "/" of the location. The store keeps the bytes
    // under that name, with a ".json" file beside it.
    fs::path stored = store / location.substr(location.rfind('/') + 1);
    std::error_code ec;
    bool ok = fs::file_size(stored, ec) == kSize && !ec;
    // Both files are removed even after a failed check, so the next iteration starts from an empty
    // store.
    fs::remove(stored, ec);
    fs::remove(stored.string() + ".json", ec);
    return ok;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each holds the mean wall seconds of one benchmark. A benchmark that skipped with an error
// returns before setting it, leaving it at zero, which `main` treats as "no result".
double g_tus_seconds = 0, g_curl_seconds = 0, g_curl_pieces_seconds = 0;

void BM_TusClientUpload(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = TusClient::make(f.http, f.endpoint(), "bench-token");
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    // Only the upload is timed; the completeness check and removal happen after `total` is
    // updated.
    auto started = std::chrono::steady_clock::now();
    std::string location;
    std::optional<TusResult<void>> result;
    // A fresh io_context per iteration. `run` returns once the coroutine and its completion
    // handler are done, and the location callback records where the server placed the upload.
    asio::io_context ctx;
    asio::co_spawn(ctx,
                   client->upload(f.file, kMetadata, std::nullopt, 4,
                                  [&](const std::string& l) { location = l; }),
                   [&](std::exception_ptr, TusResult<void> r) { result = std::move(r); });
    ctx.run();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // An empty `result` means `run` returned without the completion handler ever running.
    if (!result || !result->has_value()) {
      state.SkipWithError(result ? result->error().text().c_str() : "upload did not finish");
      return;
    }
    if (!f.complete_and_removed(location)) {
      state.SkipWithError("server copy incomplete");
      return;
    }
  }
  g_tus_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Runs a command and answers its standard output, or nullopt when it fails.
std::optional<std::string> capture(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  // `popen` runs the text through the shell. With `--fail`, an HTTP error status makes curl exit
  // non-zero, so `pclose` reports failure.
  return pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// The trailing space lets options be appended. `substr(5)` drops the leading "curl " so the
// options can be repeated after `--next`.
const std::string kCurl =
    "curl -sS --fail -H 'Tus-Resumable: 1.0.0' -H 'Authorization: Bearer bench-token' ";

// A creation POST with the curl tool: the new upload's address, or "".
std::string curl_create(const Fixture& f) {
  // `-D -` writes the response headers to standard output and `-o /dev/null` discards the body, so
  // `head` holds only the headers.
  auto head =
      capture(kCurl + "-o /dev/null -D - -X POST -H 'Upload-Length: " + std::to_string(kSize) +
              "' -H 'Upload-Metadata: " + lumarelle::tus::encode_metadata(kMetadata) + "' '" +
              f.endpoint() + "'");
  if (!head) return "";
  // Searching for "ocation: " matches both "Location" and "location". The value runs up to the
  // '\r' that ends the header line.
  size_t at = head->find("ocation: ");
  if (at == std::string::npos) return "";
  return head->substr(at + 9, head->find('\r', at) - at - 9);
}

std::string curl_patch_args(uint64_t offset, const fs::path& body, const std::string& location) {
  // The empty `Expect:` header stops curl from sending "Expect: 100-continue" and waiting before
  // the body. `-T` uploads the file as the body, and `-X PATCH` replaces the PUT that `-T`
  // implies.
  return "-o /dev/null -X PATCH -H 'Upload-Offset: " + std::to_string(offset) +
         "' -H 'Expect:' -H 'Content-Type: application/offset+octet-stream' -T '" + body.string() +
         "' '" + location + "'";
}

void BM_CurlCliUpload(benchmark::State& state) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    std::string location = curl_create(f);
    if (location.empty()) {
      state.SkipWithError("curl creation failed");
      return;
    }
    // A single PATCH at offset 0 streams the whole file.
    auto patched = capture(kCurl + curl_patch_args(0, f.file, location));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!patched || !f.complete_and_removed(location)) {
      state.SkipWithError("curl upload failed");
      return;
    }
  }
  g_curl_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlCliPieces(benchmark::State& state) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    std::string location = curl_create(f);
    if (location.empty()) {
      state.SkipWithError("curl creation failed");
      return;
    }
    std::string command = kCurl;
    for (size_t i = 0; i < f.pieces.size(); ++i) {
      // `--next` starts a new request in the same process, and options are not carried over, so
      // each piece repeats the headers; the connection itself is reused.
      if (i > 0) command += " --next " + kCurl.substr(5);
      // Each piece's offset is its index times the chunk size: piece 2 starts at 10,485,760 with 5
      // MiB pieces.
      command += curl_patch_args(i * TusClient::kChunkSize, f.pieces[i], location);
    }
    auto patched = capture(command);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!patched || !f.complete_and_removed(location)) {
      state.SkipWithError("curl upload failed");
      return;
    }
  }
  g_curl_pieces_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_TusClientUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlCliUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlCliPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratios are printed only when TusClient and the one-PATCH curl run both finished. A ratio
  // above 1 means TusClient took longer.
  if (g_tus_seconds > 0 && g_curl_seconds > 0) {
    std::printf(
        "190 MiB to @tus/server: TusClient %.0f ms; curl CLI one PATCH %.0f ms (ratio %.2f)",
        g_tus_seconds * 1000, g_curl_seconds * 1000, g_tus_seconds / g_curl_seconds);
    if (g_curl_pieces_seconds > 0) {
      std::printf("; curl CLI 38 PATCHes %.0f ms (ratio %.2f)", g_curl_pieces_seconds * 1000,
                  g_tus_seconds / g_curl_pieces_seconds);
    }
    std::printf("\n");
  }
  return 0;
}
