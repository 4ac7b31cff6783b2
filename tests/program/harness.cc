/*
 * Implements the end-to-end test harness. HTTP goes through a fresh libcurl handle per call, shell
 * commands through popen, and waiting through eventually()'s 50 ms polling. UserDirs makes a temp
 * tree that Program points the child's HOME and XDG variables at. Program forks the executable
 * into its own process group with stderr sent to a file under that tree. WebApp polls the node
 * server's /t/ endpoints for page reports, and the X11 helpers drive windows through xdotool and
 * Xlib.
 */
#include "program/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib defines macros (Status, None, Bool) that other headers must not see.
#include <X11/Xlib.h>

namespace lumarelle::testing {

namespace fs = std::filesystem;

// ---- HTTP ----

namespace {

// libcurl write callback: returning the full size*n tells curl all bytes were taken; a smaller
// count would abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A null post_body means GET, otherwise POST. A transfer error only adds a non-fatal failure, so
// the caller still gets whatever body arrived, possibly empty.
std::string http(const std::string& url, const std::string* post_body) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Bypasses any proxy from the environment so loopback requests reach the test servers directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
    // An explicit size means curl does not measure the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) ADD_FAILURE() << url << ": " << curl_easy_strerror(rc);
  return body;
}

}  // namespace

std::string http_get(const std::string& url) {
  return http(url, nullptr);
}
std::string http_post(const std::string& url, const std::string& body) {
  return http(url, &body);
}

// Only standard output is captured; stderr passes through unless the command redirects it.
// `status` gets pclose's wait status, and is left untouched when popen fails.
std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// done() runs before each deadline check, so it runs at least once and once more after the last
// sleep. With a 120 ms limit, checks fall at about 0, 50, 100 and 150 ms before false is returned.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- user directories ----

UserDirs::UserDirs() {
  char tmpl[] = "/tmp/lumarelle-e2e.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  root = mkdtemp(tmpl);
  home = root / "home";
  config = root / "config";
  data = root / "data";
  cache = root / "cache";
  for (const auto& d : {home, config, data, cache})
    fs::create_directories(d);
}

UserDirs::~UserDirs() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ec);
}

// Walks all of root, including the stderr file that Program writes there. Iteration errors end the
// walk silently, and each regular file is read whole in binary.
std::vector<fs::path> UserDirs::files_containing(const std::string& needle) const {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// ---- the program ----

Program::Program(const UserDirs& dirs, const std::string& web_url, const ProgramOptions& options) {
  // Kept under root so files_containing scans it and the UserDirs destructor removes it.
  stderr_path_ = dirs.root / "stderr.txt";
  const std::string program = LUMARELLE_PROGRAM;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Drops inherited values of the variables set below, so each appears once. LUMARELLE_WEB_URL
    // is dropped even when web_url is empty, which leaves it unset.
    if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
        v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CACHE_HOME=") ||
        v.starts_with("LUMARELLE_WEB_URL=")) {
      continue;
    }
    if (!options.display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("HOME=" + dirs.home.string());
  env.push_back("XDG_CONFIG_HOME=" + dirs.config.string());
  env.push_back("XDG_DATA_HOME=" + dirs.data.string());
  env.push_back("XDG_CACHE_HOME=" + dirs.cache.string());
  env.push_back("NO_AT_BRIDGE=1");
  if (!web_url.empty()) env.push_back("LUMARELLE_WEB_URL=" + web_url);

  // The wrapper's words come first, so argv[0] is the wrapper when one is given, and execvpe looks
  // it up on PATH.
  std::vector<std::string> args = options.wrapper;
  args.push_back(program);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Both child and parent set the group, so it exists whichever runs first, before the parent
    // can signal -pid_.
    setpgid(0, 0);
    int fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
    }
    // Ignored dispositions survive exec, so the program and any wrapper start with these signals
    // ignored.
    for (int number : options.ignored_signals)
      signal(number, SIG_IGN);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only if exec fails; _exit skips the test process's atexit handlers and stdio
    // flushing in the child.
    _exit(127);
  }
  // If fork failed, pid_ is -1 and kill_all does nothing.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Program::~Program() {
  kill_all();
}

// Once reaped, the process cannot be waited on again, so the cached status_ becomes the only
// record. WNOHANG returns 0 while the child lives.
bool Program::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return !status_;
}

// Returns empty when the child still runs after `limit`.
std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  return status_;
}

std::string Program::stderr_text() const {
  std::ifstream in(stderr_path_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// SIGKILL to the negative pid reaches the whole group. If the child is not yet reaped, it is
// killed directly as well and waited on for up to 10 s, so no zombie remains.
void Program::kill_all() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the program's own process group: it and its web engine helpers
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
}

// ---- the test web app ----

WebApp::WebApp() : server_("program_webapp.mjs") {
  // If the server did not start, origins_ stays empty and origin() throws from at().
  if (!up()) return;
  // The answer is an object mapping each origin name to its URL string.
  Json origins = Json::parse(http_get(server_.base_url() + "/t/origins"));
  for (auto& [name, value] : origins.items())
    origins_[name] = value.get<std::string>();
}

int WebApp::push(const Json& step) {
  return Json::parse(http_post(server_.base_url() + "/t/push", step.dump()))["id"].get<int>();
}

Json WebApp::result(int id, std::chrono::milliseconds limit) {
  // Scans the log from the start for the result with this id; returns its data, or null when
  // nothing came.
  Json found = wait_for(
      [id](const Json& e) { return e["kind"] == "result" && e["data"]["id"] == id; }, limit);
  return found.is_null() ? found : found["data"];
}

std::vector<Json> WebApp::log() {
  Json answer = Json::parse(http_get(server_.base_url() + "/t/log"));
  return answer["entries"].get<std::vector<Json>>();
}

Json WebApp::wait_for(const std::function<bool(const Json&)>& match,
                      std::chrono::milliseconds limit, std::size_t from) {
  Json found;
  eventually(
      [&] {
        // Each poll refetches the whole log. `from` skips older entries, which is why callers
        // record log().size() before acting.
        auto entries = log();
        for (std::size_t i = from; i < entries.size(); ++i) {
          if (match(entries[i])) {
            found = entries[i];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::size_t> WebApp::wait_ready(const std::string& origin,
                                              std::chrono::milliseconds limit, std::size_t from,
                                              const std::string& path) {
  Json found = wait_for(
      [&](const Json& e) {
        // An empty path matches a ready report of the origin on any path.
        return e["kind"] == "ready" && e["origin"] == origin && (path.empty() || e["path"] == path);
      },
      limit, from);
  if (found.is_null()) return std::nullopt;
  // Answers the report's own "seq" field, not its index in the fetched log.
  return found["seq"].get<std::size_t>();
}

std::vector<Json> WebApp::events(const std::string& name, std::size_t from) {
  std::vector<Json> out;
  auto entries = log();
  for (std::size_t i = from; i < entries.size(); ++i) {
    // A single fetch without waiting; only the payloads of matching event entries are kept.
    if (entries[i]["kind"] == "event" && entries[i]["data"]["event"] == name) {
      out.push_back(entries[i]["data"]["payload"]);
    }
  }
  return out;
}

std::vector<Json> WebApp::chunks() {
  return Json::parse(http_get(server_.base_url() + "/t/chunks")).get<std::vector<Json>>();
}

void WebApp::set_api(const std::string& mode) {
  http_post(server_.base_url() + "/t/api", Json{{"mode", mode}}.dump());
}

// ---- X11 ----

std::vector<std::string> windows_of(pid_t pid, const std::string& title_regex) {
  // The regex goes to xdotool in single quotes so the shell leaves it alone. Each output line is
  // one window id.
  std::string out = shell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                          " --name '" + title_regex + "' 2>/dev/null");
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::optional<std::string> find_window(pid_t pid, const std::string& title_regex,
                                       std::chrono::milliseconds limit) {
  std::optional<std::string> id;
  eventually(
      [&] {
        auto ids = windows_of(pid, title_regex);
        // When several windows match, the first listed is used.
        if (!ids.empty()) id = ids.front();
        return id.has_value();
      },
      limit);
  return id;
}

void send_keys(const std::string& window, const std::string& keys) {
  // --sync waits until the window has focus; the extra 150 ms pause comes before the keys are
  // sent.
  shell("xdotool windowfocus --sync " + window + " 2>/dev/null");
  std::this_thread::sleep_for(150ms);
  shell("xdotool key --clearmodifiers " + keys + " 2>/dev/null");
}

void type_text(const std::string& window, const std::string& text) {
  shell("xdotool windowfocus --sync " + window + " 2>/dev/null");
  // Types with 20 ms between characters; the text is quoted like the regex in windows_of.
  shell("xdotool type --delay 20 '" + text + "' 2>/dev/null");
}

void close_window(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  // ASSERT in a void function returns early, so nothing is sent without a display.
  ASSERT_NE(display, nullptr);
  // xdotool prints decimal window ids, which stoul parses.
  Window w = static_cast<Window>(std::stoul(window));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask, the event goes to the client that created the window, the same as a window
  // manager's delete request.
  XSendEvent(display, w, False, NoEventMask, &event);
  // Pushes the request out before the connection closes.
  XFlush(display);
  XCloseDisplay(display);
}

std::pair<int, int> window_size(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  // Without a display, {0, 0} is returned.
  if (display == nullptr) return {0, 0};
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, static_cast<Window>(std::stoul(window)), &attributes);
  XCloseDisplay(display);
  return {attributes.width, attributes.height};
}

void screenshot(const std::string& name, const std::string& window) {
  fs::path dir = fs::path(LUMARELLE_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  // The default "root" names the root window for import, which captures the whole screen.
  shell("import -window " + window + " '" + (dir / (name + ".png")).string() + "' 2>/dev/null");
}

void play_tone(double seconds, int frequency) {
  // The pid and frequency in the name keep concurrent test processes from sharing a file.
  fs::path wav = fs::temp_directory_path() / ("lumarelle-tone-" + std::to_string(getpid()) + "-" +
                                              std::to_string(frequency) + ".wav");
  int status = 0;
  shell("sox -q -n -r 48000 -c 2 -b 16 '" + wav.string() + "' synth " + std::to_string(seconds) +
            " sine " + std::to_string(frequency) + " vol 0.5",
        &status);
  // On failure ASSERT returns early, so paplay never runs on a missing file.
  ASSERT_EQ(status, 0) << "sox could not make the tone";
  shell("paplay --device=ci_out '" + wav.string() + "'", &status);
  // EXPECT rather than ASSERT, so the wav is still removed after a failed playback.
  EXPECT_EQ(status, 0) << "paplay could not play to ci_out";
  std::error_code ec;
  fs::remove(wav, ec);
}

}  // namespace lumarelle::testing
