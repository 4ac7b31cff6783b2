// Driving the real program from a test: its child process with private directories, the test
// web app that reports what the pages see, X11 windows and keys, and screenshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/node_server.h"

namespace lumarelle::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Plain HTTP to the loopback test servers. Answers the body; fails the test on errors.
std::string http_get(const std::string& url);
std::string http_post(const std::string& url, const std::string& body);

// A shell command's standard output (and its exit status through `status`).
std::string shell(const std::string& command, int* status = nullptr);

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Private HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME under one temp dir.
struct UserDirs {
  UserDirs();
  ~UserDirs();
  std::filesystem::path root, home, config, data, cache;
  std::filesystem::path settings_file() const {
    return config / "io.brenlo.lumarelle/settings.json";
  }
  std::filesystem::path pending() const { return data / "io.brenlo.lumarelle/pending"; }
  // Every file under root whose content holds `needle`.
  std::vector<std::filesystem::path> files_containing(const std::string& needle) const;
};

// How the program is started, beside its user directories and web-app address.
struct ProgramOptions {
  // A command that starts the program in its turn ({"nohup"}), found on PATH.
  std::vector<std::string> wrapper;
  // Signals ignored in the child before it starts the program (or the wrapper), as a shell
  // without job control does for a job started with "&".
  std::vector<int> ignored_signals;
  // Without it, the program's environment names no display (DISPLAY, WAYLAND_DISPLAY).
  bool display = true;
};

// The program as a child process in its own process group, its stderr in a file.
class Program {
 public:
  Program(const UserDirs& dirs, const std::string& web_url, const ProgramOptions& options = {});
  ~Program();
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end; its wait status, or none when `limit` passes.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string stderr_text() const;
  // Kills the whole process group (the web engine's helpers included).
  void kill_all();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_path_;
};

// The test web app and API stand-in (tests/servers/program_webapp.mjs).
class WebApp {
 public:
  WebApp();
  bool up() const { return server_.port() != 0; }
  const std::string& origin(const std::string& name) const { return origins_.at(name); }

  // Queues a step for whichever page polls next; answers the step's id.
  int push(const Json& step);
  // The page's report of that step: {"ok", "value"} or {"ok": false, "error"}; null when
  // nothing comes within `limit`.
  Json result(int id, std::chrono::milliseconds limit = 20s);
  Json invoke(const std::string& command, const Json& args, std::chrono::milliseconds limit = 20s) {
    return result(push({{"op", "invoke"}, {"command", command}, {"args", args}}), limit);
  }

  // Every report so far, in arrival order.
  std::vector<Json> log();
  // The first report at or after position `from` matching `match`; null after `limit`.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit,
                std::size_t from = 0);
  // Waits until a page of `origin` (and `path`, when given) reported "ready"; answers the
  // report's position.
  std::optional<std::size_t> wait_ready(const std::string& origin, std::chrono::milliseconds limit,
                                        std::size_t from = 0, const std::string& path = "");
  std::vector<Json> events(const std::string& name, std::size_t from = 0);

  std::vector<Json> chunks();
  void set_api(const std::string& mode);

 private:
  NodeServer server_;
  std::map<std::string, std::string> origins_;
};

// X11: windows of a process by title, keys, closing as the user would, screenshots.
std::optional<std::string> find_window(pid_t pid, const std::string& title_regex,
                                       std::chrono::milliseconds limit = 15s);
std::vector<std::string> windows_of(pid_t pid, const std::string& title_regex);
// Gives the window the input focus and types the key combination ("ctrl+comma").
void send_keys(const std::string& window, const std::string& keys);
void type_text(const std::string& window, const std::string& text);
// Asks the window to close through WM_DELETE_WINDOW, like a window manager's close button.
void close_window(const std::string& window);
// The inner (client area) size of a window.
std::pair<int, int> window_size(const std::string& window);
// Saves one window (or the whole screen) to <build>/artifacts/<name>.png.
void screenshot(const std::string& name, const std::string& window = "root");

// A tone of `seconds` played to the output sink "ci_out" (blocks while it plays).
void play_tone(double seconds, int frequency = 1000);

}  // namespace lumarelle::testing
