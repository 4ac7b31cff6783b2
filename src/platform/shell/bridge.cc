#include "platform/shell/bridge.h"

#include <libsoup/soup.h>

#include "config/access_rules.h"
#include "platform/shell/internal.h"

namespace lumarelle::app_shell {

// ---- answers ----

void finish_call(std::shared_ptr<PendingCall> call, int status, std::string body) {
  invoke_on_main([call = std::move(call), status, body = std::move(body)] {
    if (call->request == nullptr) return;
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The caller may read its own answer whatever its origin; refusals are answers too.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                call->origin.empty() ? "*" : call->origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(call->request, response);
    g_object_unref(response);
    g_object_unref(call->request);
    call->request = nullptr;
  });
}

namespace {

// Texts may carry bytes that are not UTF-8 (a command name is whatever the page sent); those
// become U+FFFD instead of failing the answer.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reject_call(std::shared_ptr<PendingCall> call, const std::string& text, int status = 400) {
  finish_call(std::move(call), status, json_string(text));
}

}  // namespace

Responder::Responder(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (call_) reject("command " + call_->command + " gave no answer");
    call_ = std::move(other.call_);
  }
  return *this;
}

Responder::~Responder() {
  if (call_) reject("command " + call_->command + " gave no answer");
}

void Responder::resolve_json(std::string json_text) {
  if (!call_) return;
  finish_call(std::move(call_), 200, std::move(json_text));
  call_ = nullptr;
}

void Responder::reject(std::string text) {
  if (!call_) return;
  reject_call(std::move(call_), text);
  call_ = nullptr;
}

// ---- argument readers ----

namespace {

std::string arg_error(const Invoke& call, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command +
         "`: " + std::string(what);
}

const nlohmann::json* find_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string> string_arg(const Invoke& call, std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (v == nullptr) {
    return Err(arg_error(call, key,
                         "command " + call.command + " missing required key " + std::string(key)));
  }
  if (!v->is_string()) return Err(arg_error(call, key, "expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Err(arg_error(call, key, "expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_u64_arg(const Invoke& call, std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (v == nullptr) return std::optional<std::uint64_t>();
  // Non-negative integers only (a parsed "1500" is unsigned, a built 1500 signed).
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)) {
    return Err(arg_error(call, key, "expected an unsigned 64-bit integer"));
  }
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return Err(arg_error(call, key, "expected a boolean"));
  return std::optional<bool>(v->get<bool>());
}

// ---- the bridge's requests ----

namespace {

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// The command name from "lumarelle-ipc://localhost/<percent-encoded command>".
std::optional<std::string> command_of(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == nullptr || path[0] != '/' || path[1] == '\0') return std::nullopt;
  char* decoded = g_uri_unescape_string(path + 1, nullptr);
  if (decoded == nullptr) return std::nullopt;
  std::string command = decoded;
  g_free(decoded);
  return command;
}

// The bridge's own event operations.
void handle_event_call(AppImpl& app, WindowImpl& window, const std::string& command,
                       const nlohmann::json& args, std::shared_ptr<PendingCall> call) {
  if (command == config::kEventListen) {
    // Events are dispatched into the main frame, whose bridge hands them to the frames below
    // it. A frame of another origin than the main frame's would have its events pass through a
    // page of that other origin, so its subscription is refused here too, not only by the
    // bridge script (which a page can go around by calling the bridge itself).
    if (window.page_origin.empty() || call->origin != window.page_origin) {
      reject_call(call, std::string(kFrameOriginRefusal), 403);
      return;
    }
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      reject_call(call, "invalid args `event` for command `" + command + "`: expected a string");
      return;
    }
    const std::uint64_t id = app.next_listener_id++;
    window.listeners[id] = event->get<std::string>();
    finish_call(call, 200, std::to_string(id));
  } else if (command == config::kEventUnlisten) {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned()) {
      reject_call(call, "invalid args `eventId` for command `" + command + "`: expected a number");
      return;
    }
    window.listeners.erase(id->get<std::uint64_t>());
    finish_call(call, 200, "null");
  } else {
    reject_call(call, "command " + command + " not supported");
  }
}

}  // namespace

void handle_ipc_request(WebKitURISchemeRequest* request, AppImpl* app) {
  auto call = std::make_shared<PendingCall>();
  call->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  call->origin = origin != nullptr ? origin : "";
  auto command = command_of(request);
  call->command = command.value_or("");
  if (!command) {
    reject_call(call, "the bridge got a call without a command", 404);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowImpl* window = view != nullptr ? app->find_by_view(view) : nullptr;
  // Who calls is what the web engine says: the request's web view (its window label) and the
  // Origin of the calling frame, which page scripts cannot set. A call without either, or not
  // made as a POST by script, is refused like any call that no rule grants.
  if (window == nullptr || origin == nullptr || method == nullptr ||
      std::string_view(method) != "POST") {
    reject_call(call, config::refusal_text(*command), 403);
    return;
  }
  CallSource source{window->label, call->origin, call->origin == kPageOrigin};
  if (auto allowed = app->context.built_in.rules->check(*command, source); !allowed) {
    reject_call(call, allowed.error(), 403);
    return;
  }
  std::string body = read_body(request);
  nlohmann::json args = nlohmann::json::object();
  if (!body.empty()) {
    args = nlohmann::json::parse(body, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      reject_call(call, "invalid args for command `" + *command + "`: expected a JSON object");
      return;
    }
  }
  if (command->starts_with("plugin:")) {
    handle_event_call(*app, *window, *command, args, call);
    return;
  }
  if (!app->handler) {
    reject_call(call, "command " + *command + " not found");
    return;
  }
  Invoke invoke{*command, std::move(args), window->label, call->origin, Responder(call)};
  call.reset();
  App handle = app->handle();
  if (!app->handler(handle, invoke)) {
    invoke.responder.reject("command " + invoke.command + " not found");
  }
}

}  // namespace lumarelle::app_shell
