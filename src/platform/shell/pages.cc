// Serves the embedded page table under lumarelle://localhost/, decompressing on the way out.
#include <brotli/decode.h>

#include <string>

#include "platform/shell/internal.h"

namespace lumarelle::app_shell {

namespace {

// Picks the MIME type from the path's extension, matching case exactly; anything unlisted, ".HTML"
// included, is served as application/octet-stream.
const char* content_type(std::string_view path) {
  const auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Every failure, corrupt data included, reaches WebKit as a not-found I/O error.
void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Serves only URIs under kPageOrigin followed by "/". The path must match a table entry exactly,
// with an empty path or "/" mapped to "/index.html". A Brotli entry must decompress to exactly
// file.size bytes, or the request fails.
void handle_page_request(WebKitURISchemeRequest* request, AppImpl* app) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (!uri.starts_with(prefix)) {
    fail(request, "no such page: " + uri);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr && raw_path[0] != '\0' ? raw_path : "/";
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& file : app->context.pages) {
    if (file.path != path) continue;
    std::string content(file.size, '\0');
    if (file.brotli) {
      size_t size = content.size();
      if (BrotliDecoderDecompress(file.data.size(), file.data.data(), &size,
                                  reinterpret_cast<uint8_t*>(content.data())) !=
              BROTLI_DECODER_RESULT_SUCCESS ||
          size != file.size) {
        fail(request, "corrupt embedded page: " + path);
        return;
      }
    } else {
      content.assign(reinterpret_cast<const char*>(file.data.data()), file.data.size());
    }
    // g_bytes_new copies content, so the stream does not depend on this local string; the
    // function's own references are dropped after the request is finished with the stream.
    GBytes* bytes = g_bytes_new(content.data(), content.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(content.size()),
                                     content_type(path));
    g_object_unref(stream);
    return;
  }
  fail(request, "no such page: " + path);
}

}  // namespace lumarelle::app_shell
