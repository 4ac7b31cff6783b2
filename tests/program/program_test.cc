// End-to-end tests of the program: the real executable under Xvfb with the private sound
// server, the test web app on the local development origin and on loopback origins, and the
// API stand-in. Each test drives its own program process with private user directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "program/harness.h"

namespace lumarelle::testing {
namespace {

namespace fs = std::filesystem;

const char* const kToken = "e2e-secret-token-7f3a9c51d2";

// How the program ended: exit status 0 after its window was closed (signal 0), otherwise by
// the signal it was sent.
void expect_ended_by(int status, int signal) {
  if (signal == 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  }
}

// Holds the private sound server stopped (SIGSTOP) while it lives, then lets it go on. While it
// is stopped, opening a device waits for it, and releasing one waits up to its release limit
// (1 second a stream) for the server's last answer: a start or a stop of a recording is then
// under way for a while.
class SoundServerHeld {
 public:
  SoundServerHeld() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::ifstream in(fs::path(run != nullptr ? run : "") / "pulse/pid");
    in >> pid_;
    EXPECT_GT(pid_, 0) << "no pid file of the sound server";
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~SoundServerHeld() { release(); }
  void release() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("LUMARELLE_TEST_DISPLAY") == nullptr ||
        std::getenv("LUMARELLE_TEST_PULSE") == nullptr) {
      GTEST_SKIP() << "needs the Xvfb display and the sound server of scripts/test.sh";
    }
    web_ = std::make_unique<WebApp>();
    ASSERT_TRUE(web_->up()) << "the test web app did not start; is port 5173 of localhost busy? "
                               "(the local development origin must be free for these tests)";
  }

  std::string api() const { return web_->origin("api"); }

  // Starts the program on `web_url` and waits for the page of `origin` to be ready.
  std::unique_ptr<Program> start(const std::string& web_url, const std::string& origin) {
    auto program = std::make_unique<Program>(dirs_, web_url);
    std::size_t from = web_->log().size();
    EXPECT_TRUE(web_->wait_ready(origin, 60s, from)) << "the web app did not load; stderr:\n"
                                                     << program->stderr_text();
    return program;
  }

  // The bearer token is nowhere in the user's directories and nowhere on stderr.
  void expect_token_kept_secret(const Program& program) {
    EXPECT_EQ(program.stderr_text().find(kToken), std::string::npos);
    auto found = dirs_.files_containing(kToken);
    EXPECT_TRUE(found.empty()) << "token found in " << (found.empty() ? "" : found[0].string());
  }

  std::vector<fs::path> pending_audio(const std::string& meeting) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dirs_.pending() / meeting, ec)) {
      if (e.path().extension() == ".wav") files.push_back(e.path());
    }
    return files;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  UserDirs dirs_;
  std::unique_ptr<WebApp> web_;
};

// Recording on the local development origin: capabilities, start, the tone reaching the API
// in live chunks with the token, the status events in order, stop.
TEST_F(ProgramTest, RecordsSystemAudioAndUploadsItLive) {
  const std::string dev = web_->origin("dev");
  auto program = start(dev + "/", dev);
  EXPECT_NE(program->stderr_text().find("[lumarelle-desktop] loading web app from " + dev + "/\n"),
            std::string::npos)
      << program->stderr_text();
  auto main_window = find_window(program->pid(), "^Lumarelle$");
  ASSERT_TRUE(main_window);
  EXPECT_FALSE(web_->wait_for([](const Json& e) { return e["kind"] == "painted"; }, 10s).is_null());
  std::this_thread::sleep_for(500ms);
  screenshot("main-window", *main_window);

  Json caps = web_->invoke("capture_capabilities", {{"request", true}});
  ASSERT_TRUE(caps["ok"]) << caps;
  std::vector<std::string> keys;
  for (auto& [key, value] : caps["value"].items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "systemAudio", "microphone",
                                            "screenRecordingPermission", "microphonePermission",
                                            "appVersion"}));
  EXPECT_EQ(caps["value"]["systemAudio"], true);
  EXPECT_EQ(caps["value"]["microphone"], true);
  EXPECT_EQ(caps["value"]["appVersion"], "0.1.0");

  const std::size_t before_start = web_->log().size();
  Json started = web_->invoke(
      "capture_start",
      {{"meetingId", "e2e-live"}, {"startOffsetMs", 1000}, {"token", kToken}, {"apiUrl", api()}});
  ASSERT_TRUE(started["ok"]) << started;
  EXPECT_EQ(started["value"]["recording"], true);
  EXPECT_EQ(started["value"]["meetingId"], "e2e-live");

  play_tone(3.0);
  Json status = web_->invoke("capture_status", Json::object());
  EXPECT_EQ(status["value"]["recording"], true) << status;

  Json stopped = web_->invoke("capture_stop", Json::object(), 40s);
  ASSERT_TRUE(stopped["ok"]) << stopped;
  EXPECT_EQ(stopped["value"]["recording"], false);

  // The API holds the meeting's audio, with the tone, posted with the bearer token.
  std::vector<Json> chunks;
  ASSERT_TRUE(eventually(
      [&] {
        chunks = web_->chunks();
        return !chunks.empty();
      },
      20s));
  long first_offset = chunks[0]["offsetMs"].get<long>();
  for (const Json& c : chunks)
    first_offset = std::min(first_offset, c["offsetMs"].get<long>());
  EXPECT_EQ(first_offset, 1000) << "the first chunk starts at the given start offset";
  double loudest = 0;
  bool system_label = false;
  for (const Json& c : chunks) {
    EXPECT_EQ(c["meetingId"], "e2e-live");
    EXPECT_EQ(c["authorization"], std::string("Bearer ") + kToken);
    EXPECT_GE(c["offsetMs"].get<long>(), 1000);
    loudest = std::max(loudest, c["rms"].get<double>());
    if (c["sources"].is_string() &&
        c["sources"].get<std::string>().find('s') != std::string::npos) {
      system_label = true;
    }
  }
  EXPECT_GT(loudest, 0.05) << "no chunk carries the tone";
  EXPECT_TRUE(system_label) << "no chunk is labelled with system audio";

  // Status events: recording while it ran, then not recording, never back.
  auto events = web_->events("capture://status", before_start);
  ASSERT_FALSE(events.empty());
  std::size_t first_idle = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["recording"] == false) {
      first_idle = i;
      break;
    }
  }
  ASSERT_GT(first_idle, 0u) << "no status event while recording";
  ASSERT_LT(first_idle, events.size()) << "no status event after the stop";
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["recording"], i < first_idle) << "event " << i << ": " << events[i];
  }
  for (std::size_t i = 1; i < first_idle; ++i) {
    EXPECT_GE(events[i]["elapsedMs"].get<long>(), events[i - 1]["elapsedMs"].get<long>());
  }
  std::vector<std::string> status_keys;
  for (auto& [key, value] : events[0].items())
    status_keys.push_back(key);
  EXPECT_EQ(status_keys,
            (std::vector<std::string>{"recording", "meetingId", "elapsedMs", "pendingChunks",
                                      "offline", "meetingEnded", "lastError", "sources"}));

  close_window(*main_window);
  EXPECT_TRUE(program->wait_exit(15s)) << "closing the only window did not end the program";
  expect_token_kept_secret(*program);
}

// Refusals and the token: arguments checked by key, the names watcher's text, the access
// rules, and a token cleared by "capture_set_token" without one.
TEST_F(ProgramTest, RefusesBadCallsAndClearsTheToken) {
  const std::string dev = web_->origin("dev");
  auto program = start(dev + "/", dev);

  struct Case {
    const char* command;
    Json args;
    std::vector<std::string> error_holds;
  };
  const std::vector<Case> cases = {
      {"names_start",
       {{"meetingId", "m"}},
       {"Reading names from the meeting window is only available on macOS"}},
      {"capture_start", {{"apiUrl", api()}}, {"meetingId", "capture_start"}},
      {"capture_start", {{"meetingId", "m"}}, {"apiUrl", "capture_start"}},
      {"capture_start",
       {{"meetingId", "m"}, {"startOffsetMs", "5"}, {"apiUrl", api()}},
       {"startOffsetMs", "capture_start"}},
      {"capture_start", {{"meetingId", "m"}, {"token", 7}, {"apiUrl", api()}}, {"token"}},
      {"capture_start", {{"meetingId", "bad id!"}, {"apiUrl", api()}}, {"invalid meeting id"}},
      {"capture_capabilities", {{"request", "yes"}}, {"request", "capture_capabilities"}},
      {"capture_set_token", {{"token", false}}, {"token", "capture_set_token"}},
      {"settings_get", Json::object(), {"settings_get"}},
      {"settings_set", {{"webUrl", "http://example.com/"}}, {"settings_set"}},
      {"Capture_status", Json::object(), {"Capture_status"}},
  };
  for (const Case& c : cases) {
    Json r = web_->invoke(c.command, c.args);
    ASSERT_FALSE(r.is_null()) << c.command << " gave no answer";
    EXPECT_FALSE(r["ok"]) << c.command << " " << c.args << " -> " << r;
    for (const std::string& part : c.error_holds) {
      EXPECT_NE(r.value("error", "").find(part), std::string::npos)
          << c.command << " " << c.args << " -> " << r;
    }
  }
  EXPECT_EQ(web_->invoke("names_stop", Json::object())["ok"], true);
  Json idle_stop = web_->invoke("capture_stop", Json::object());
  EXPECT_EQ(idle_stop["ok"], true) << idle_stop;
  EXPECT_EQ(idle_stop["value"]["recording"], false);
  Json with_null = web_->invoke("capture_capabilities", {{"request", nullptr}});
  Json without = web_->invoke("capture_capabilities", Json::object());
  EXPECT_EQ(with_null["value"], without["value"]);
  EXPECT_EQ(with_null["ok"], true);
  EXPECT_FALSE(fs::exists(dirs_.settings_file()));

  // A token set and then cleared: nothing is uploaded until a new one comes.
  ASSERT_EQ(web_->invoke("capture_set_token", {{"token", kToken}})["ok"], true);
  Json cleared = web_->invoke("capture_set_token", Json::object());
  ASSERT_EQ(cleared["ok"], true);
  EXPECT_TRUE(cleared["value"].is_null());
  ASSERT_EQ(web_->invoke("capture_start", {{"meetingId", "e2e-token"}, {"apiUrl", api()}})["ok"],
            true);
  play_tone(1.0);
  Json stopped = web_->invoke("capture_stop", Json::object(), 40s);
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_GT(stopped["value"]["pendingChunks"].get<long>(), 0);
  EXPECT_TRUE(web_->chunks().empty()) << "uploaded without a token";

  ASSERT_EQ(web_->invoke("capture_set_token", {{"token", kToken}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return !web_->chunks().empty(); }, 20s))
      << "setting the token did not wake the upload";
  EXPECT_EQ(web_->chunks()[0]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(web_->chunks()[0]["offsetMs"], 0) << "no start offset means 0";
  program->kill_all();
  expect_token_kept_secret(*program);
}

// A chunk the API refuses reaches the page as "capture://error" with the server's text intact.
TEST_F(ProgramTest, RefusedUploadsArriveAsErrorEvents) {
  const std::string dev = web_->origin("dev");
  auto program = start(dev + "/", dev);
  web_->set_api("reject");
  const std::size_t from = web_->log().size();
  ASSERT_EQ(
      web_->invoke("capture_start",
                   {{"meetingId", "e2e-refused"}, {"token", kToken}, {"apiUrl", api()}})["ok"],
      true);
  play_tone(0.5);
  ASSERT_EQ(web_->invoke("capture_stop", Json::object(), 40s)["ok"], true);
  ASSERT_TRUE(eventually([&] { return !web_->events("capture://error", from).empty(); }, 20s));
  Json error = web_->events("capture://error", from)[0];
  ASSERT_EQ(error.size(), 1u) << error;
  EXPECT_NE(error["message"].get<std::string>().find("chunk \"refused\"\nby the test"),
            std::string::npos)
      << error;
  // The error is followed by a status that carries it as the last error.
  EXPECT_TRUE(eventually(
      [&] {
        for (const Json& s : web_->events("capture://status", from)) {
          if (s["lastError"].is_string() && s["lastError"] == error["message"]) return true;
        }
        return false;
      },
      10s));
  program->kill_all();
  expect_token_kept_secret(*program);
}

// The settings page stores a new address: the file's exact form, the main window on the new
// origin with its run-time rule, the old origin keeping its grants, an unseen origin refused.
TEST_F(ProgramTest, SettingsPageSavesAnotherAddress) {
  const std::string a = web_->origin("a");
  const std::string b = web_->origin("b");
  auto program = start(a + "/", a);
  auto main_window = find_window(program->pid(), "^Lumarelle$");
  ASSERT_TRUE(main_window);
  EXPECT_EQ(web_->invoke("capture_status", Json::object())["ok"], true);

  send_keys(*main_window, "ctrl+comma");
  auto settings_window = find_window(program->pid(), "Server$");
  ASSERT_TRUE(settings_window) << "Ctrl+, opened no settings window";
  EXPECT_EQ(shell("xdotool getwindowname " + *settings_window), "Lumarelle \u00b7 Server\n");
  EXPECT_EQ(window_size(*settings_window).first, 560);
  std::this_thread::sleep_for(3s);  // let the page read the current address first
  screenshot("settings-window", *settings_window);

  // An address the command refuses: nothing is written and the window stays.
  // The cursor is in the address field from the start: no click or Tab is needed to type.
  send_keys(*settings_window, "ctrl+a");
  type_text(*settings_window, "ftp://127.0.0.1/");
  send_keys(*settings_window, "Return");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(dirs_.settings_file()));
  EXPECT_EQ(windows_of(program->pid(), "Server$").size(), 1u);

  const std::size_t from = web_->log().size();
  send_keys(*settings_window, "ctrl+a");
  type_text(*settings_window, "  HTTP://127.0.0.1:" + b.substr(b.rfind(':') + 1) + "  ");
  send_keys(*settings_window, "Return");

  ASSERT_TRUE(web_->wait_ready(b, 30s, from)) << "the main window did not show the new address";
  EXPECT_EQ(read_file(dirs_.settings_file()), "{\n  \"webUrl\": \"" + b + "/\"\n}");
  EXPECT_TRUE(eventually([&] { return windows_of(program->pid(), "Server$").empty(); }, 10s))
      << "the settings window stayed open";
  Json caps = web_->invoke("capture_capabilities", Json::object());
  EXPECT_EQ(caps["ok"], true) << caps;

  // Back on the first origin (the page navigates by itself): its grants remain.
  std::size_t mark = web_->log().size();
  web_->push({{"op", "navigate"}, {"url", a + "/again"}});
  ASSERT_TRUE(web_->wait_ready(a, 30s, mark, "/again"));
  EXPECT_EQ(web_->invoke("capture_status", Json::object())["ok"], true);

  // An origin the program never opened is refused everything.
  const std::string c = web_->origin("c");
  mark = web_->log().size();
  web_->push({{"op", "navigate"}, {"url", c + "/"}});
  ASSERT_TRUE(web_->wait_ready(c, 30s, mark));
  EXPECT_FALSE(web_->wait_for([&](const Json& e) { return e["kind"] == "listen-failed"; }, 5s, mark)
                   .is_null());
  Json refused = web_->invoke("capture_status", Json::object());
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_NE(refused.value("error", "").find("capture_status"), std::string::npos);
}

// The menu's accelerators: reload, back to start, settings focused not doubled, and a new main
// window from the settings window after the main window was closed.
TEST_F(ProgramTest, MenuAcceleratorsAct) {
  const std::string a = web_->origin("a");
  auto program = start(a + "/", a);
  auto main_window = find_window(program->pid(), "^Lumarelle$");
  ASSERT_TRUE(main_window);

  std::size_t mark = web_->log().size();
  send_keys(*main_window, "ctrl+r");
  EXPECT_TRUE(web_->wait_ready(a, 20s, mark, "/")) << "Ctrl+R did not reload the page";

  mark = web_->log().size();
  web_->push({{"op", "navigate"}, {"url", a + "/elsewhere"}});
  ASSERT_TRUE(web_->wait_ready(a, 20s, mark, "/elsewhere"));
  mark = web_->log().size();
  send_keys(*main_window, "ctrl+r");
  EXPECT_TRUE(web_->wait_ready(a, 20s, mark, "/elsewhere")) << "reload shows the current page";
  mark = web_->log().size();
  send_keys(*main_window, "ctrl+shift+h");
  EXPECT_TRUE(web_->wait_ready(a, 20s, mark, "/")) << "Ctrl+Shift+H did not go back to start";

  // The same origin again: its rule is added again silently.
  EXPECT_EQ(program->stderr_text().find("capability for"), std::string::npos)
      << program->stderr_text();

  send_keys(*main_window, "ctrl+comma");
  auto settings_window = find_window(program->pid(), "Server$");
  ASSERT_TRUE(settings_window);
  send_keys(*main_window, "ctrl+comma");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows_of(program->pid(), "Server$").size(), 1u);

  // Closing the main window while the settings window is open keeps the program running.
  close_window(*main_window);
  ASSERT_TRUE(eventually([&] { return windows_of(program->pid(), "^Lumarelle$").empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program->running());

  // "Reload" without a main window does nothing.
  mark = web_->log().size();
  send_keys(*settings_window, "ctrl+r");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(windows_of(program->pid(), "^Lumarelle$").empty());
  EXPECT_EQ(web_->log().size(), mark);
  EXPECT_EQ(program->stderr_text().find("reload failed"), std::string::npos);

  mark = web_->log().size();
  send_keys(*settings_window, "ctrl+shift+h");
  EXPECT_TRUE(web_->wait_ready(a, 30s, mark, "/")) << "no new main window";
  auto new_main = find_window(program->pid(), "^Lumarelle$");
  ASSERT_TRUE(new_main);
  EXPECT_EQ(window_size(*new_main).first, 1280);

  close_window(*settings_window);
  close_window(*new_main);
  EXPECT_TRUE(program->wait_exit(15s)) << "closing the last window did not end the program";
}

// A settings file with an unusable address and no environment variable: the main window opens
// on the built-in address.
TEST_F(ProgramTest, UnusableSettingsFallBackToTheBuiltInAddress) {
  fs::create_directories(dirs_.settings_file().parent_path());
  std::ofstream(dirs_.settings_file()) << R"({"webUrl": "ftp://files.example/"})";
  Program program(dirs_, "");
  const std::string line =
      "[lumarelle-desktop] loading web app from https://lumarelle.brenlo.io/platform/\n";
  EXPECT_TRUE(
      eventually([&] { return program.stderr_text().find(line) != std::string::npos; }, 30s))
      << program.stderr_text();
  auto main_window = find_window(program.pid(), "^Lumarelle$");
  ASSERT_TRUE(main_window);
  EXPECT_TRUE(windows_of(program.pid(), "Server$").empty());
  EXPECT_EQ(window_size(*main_window).first, 1280);
}

// Every way a desktop ends the program while recording: the user closing the last window, and
// the signals of a logout or shutdown (SIGTERM), of Ctrl+C in a terminal (SIGINT, here pressed
// twice) and of a closed terminal (SIGHUP). The program ends within about 5 seconds with the
// tail on disk, even though the API never answers the tail's upload; a signal ends it by that
// same signal once the tail is saved. The next start uploads the tail once the web app hands
// over a token.
TEST_F(ProgramTest, EveryEndWhileRecordingKeepsTheTailForTheNextStart) {
  struct Case {
    const char* name;
    int signal;  // 0: the last window is closed
    int times;   // how often the signal is sent, half a second apart
  };
  const Case cases[] = {
      {"close", 0, 0},
      {"sigterm", SIGTERM, 1},
      {"sigint", SIGINT, 2},
      {"sighup", SIGHUP, 1},
  };
  // The stop is given 5 seconds; the rest covers the web engine's clean-up on a busy machine.
  constexpr auto kEndCeiling = 12s;
  const std::string dev = web_->origin("dev");
  const auto chunks_of = [&](const std::string& meeting) {
    std::vector<Json> found;
    for (const Json& chunk : web_->chunks()) {
      if (chunk["meetingId"] == meeting) found.push_back(chunk);
    }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string meeting = std::string("e2e-exit-") + c.name;
    web_->set_api("hang");
    {
      auto program = start(dev + "/", dev);
      auto main_window = find_window(program->pid(), "^Lumarelle$");
      ASSERT_TRUE(main_window);
      Json started = web_->invoke("capture_start",
                                  {{"meetingId", meeting}, {"token", kToken}, {"apiUrl", api()}});
      ASSERT_TRUE(started["ok"]) << started;
      play_tone(2.0);

      auto ended_at = std::chrono::steady_clock::now();
      if (c.signal == 0) close_window(*main_window);
      for (int i = 0; i < c.times; ++i) {
        if (i > 0) std::this_thread::sleep_for(500ms);
        ::kill(program->pid(), c.signal);
      }
      auto status = program->wait_exit(30s);
      ASSERT_TRUE(status) << "the program did not end";
      auto took = std::chrono::steady_clock::now() - ended_at;
      const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      RecordProperty(std::string("exit_ms_") + c.name, std::to_string(took_ms));
      EXPECT_LT(took, kEndCeiling) << "ending took " << took_ms << " ms";
      expect_ended_by(*status, c.signal);
      EXPECT_FALSE(pending_audio(meeting).empty()) << "the tail chunk is not on disk";
      EXPECT_TRUE(chunks_of(meeting).empty());
      expect_token_kept_secret(*program);
    }

    web_->set_api("ok");
    auto program = start(dev + "/", dev);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(chunks_of(meeting).empty()) << "uploaded before a token was handed over";
    ASSERT_EQ(web_->invoke("capture_set_token", {{"token", kToken}})["ok"], true);
    ASSERT_TRUE(eventually([&] { return !chunks_of(meeting).empty(); }, 30s))
        << "the queued tail was not uploaded after the restart";
    EXPECT_EQ(chunks_of(meeting)[0]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_TRUE(eventually([&] { return pending_audio(meeting).empty(); }, 20s));
    program->kill_all();
    expect_token_kept_secret(*program);
  }
}

// The user presses stop and ends the program while the stop is still under way: the status
// already shows no recording, but the capture thread has not saved the tail yet (here its
// devices' release waits for a stalled sound server). The end waits for the tail, within its
// limit, and the tail is on disk.
TEST_F(ProgramTest, EndingWhileAStopIsUnderWayKeepsTheTail) {
  struct Case {
    const char* name;
    int signal;  // 0: the last window is closed
  };
  const Case cases[] = {{"close", 0}, {"sigterm", SIGTERM}};
  constexpr auto kEndCeiling = 12s;
  const std::string dev = web_->origin("dev");
  web_->set_api("hang");  // the tail stays in the queue
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string meeting = std::string("e2e-stopping-") + c.name;
    auto program = start(dev + "/", dev);
    auto main_window = find_window(program->pid(), "^Lumarelle$");
    ASSERT_TRUE(main_window);
    Json started = web_->invoke("capture_start",
                                {{"meetingId", meeting}, {"token", kToken}, {"apiUrl", api()}});
    ASSERT_TRUE(started["ok"]) << started;
    play_tone(2.0);

    SoundServerHeld held;
    web_->push({{"op", "invoke"},
                {"command", "capture_stop"},
                {"args", Json::object()},
                {"detach", true}});
    ASSERT_TRUE(eventually(
        [&] {
          Json status = web_->invoke("capture_status", Json::object());
          return status["ok"] == true && status["value"]["recording"] == false;
        },
        20s))
        << "the stop did not take the recording";

    auto ended_at = std::chrono::steady_clock::now();
    if (c.signal == 0) {
      close_window(*main_window);
    } else {
      ::kill(program->pid(), c.signal);
    }
    auto status = program->wait_exit(30s);
    held.release();
    ASSERT_TRUE(status) << "the program did not end";
    auto took = std::chrono::steady_clock::now() - ended_at;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty(std::string("stopping_exit_ms_") + c.name, std::to_string(took_ms));
    EXPECT_LT(took, kEndCeiling) << "ending took " << took_ms << " ms";
    expect_ended_by(*status, c.signal);
    auto tail = pending_audio(meeting);
    ASSERT_EQ(tail.size(), 1u) << "the tail chunk is not on disk";
    // About 2 seconds of 16 kHz 16-bit mono after the 44-byte header.
    EXPECT_GT(fs::file_size(tail[0]), 44u + 32000u);
  }
}

// The program ends while a start is still opening the devices (the sound server stalls): the
// end waits for the start, then stops the recording it started, within the same limit.
TEST_F(ProgramTest, EndingWhileAStartIsUnderWayWaitsForItAndStopsIt) {
  const std::string dev = web_->origin("dev");
  const std::string meeting = "e2e-starting";
  auto program = start(dev + "/", dev);
  ASSERT_TRUE(find_window(program->pid(), "^Lumarelle$"));

  SoundServerHeld held;
  web_->push({{"op", "invoke"},
              {"command", "capture_start"},
              {"args", {{"meetingId", meeting}, {"token", kToken}, {"apiUrl", api()}}},
              {"detach", true}});
  // The start has passed its checks and written the meeting's record; its capture thread now
  // waits for the stalled server.
  ASSERT_TRUE(eventually([&] { return fs::exists(dirs_.pending() / meeting / "meta.json"); }, 20s));
  ::kill(program->pid(), SIGTERM);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(program->running()) << "the program ended without waiting for the start";
  const auto released_at = std::chrono::steady_clock::now();
  held.release();
  auto status = program->wait_exit(30s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 12s);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// Signals that the program inherited as ignored stay ignored: under nohup, started as a job of
// a shell without job control (SIGINT ignored too), a closed terminal (SIGHUP) and Ctrl+C
// (SIGINT) leave it running; SIGTERM, not ignored, still ends it by that signal.
TEST_F(ProgramTest, SignalsInheritedAsIgnoredStayIgnoredUnderNohup) {
  const std::string dev = web_->origin("dev");
  const std::size_t from = web_->log().size();
  Program program(dirs_, dev + "/", ProgramOptions{{"nohup"}, {SIGINT}, true});
  ASSERT_TRUE(web_->wait_ready(dev, 60s, from)) << program.stderr_text();
  ASSERT_TRUE(find_window(program.pid(), "^Lumarelle$"));
  ::kill(program.pid(), SIGHUP);
  ::kill(program.pid(), SIGINT);
  // Still there, and still answering the web app.
  EXPECT_EQ(web_->invoke("capture_status", Json::object())["ok"], true);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(program.running());
  EXPECT_FALSE(windows_of(program.pid(), "^Lumarelle$").empty());
  ::kill(program.pid(), SIGTERM);
  auto status = program.wait_exit(30s);
  ASSERT_TRUE(status) << "SIGTERM did not end the program";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// A signal while nothing records ends the program by that signal, without any stop.
TEST_F(ProgramTest, SignalWhileIdleEndsTheProgram) {
  const std::string dev = web_->origin("dev");
  auto program = start(dev + "/", dev);
  ::kill(program->pid(), SIGTERM);
  auto status = program->wait_exit(30s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_FALSE(fs::exists(dirs_.pending()));
}

// Back to the web app from another origin while recording: the page that comes back gets the
// status events again.
TEST_F(ProgramTest, StatusEventsReachThePageAfterGoingBack) {
  const std::string dev = web_->origin("dev");
  auto program = start(dev + "/", dev);
  ASSERT_TRUE(web_->invoke(
      "capture_start", {{"meetingId", "e2e-back"}, {"token", kToken}, {"apiUrl", api()}})["ok"]);
  const auto recording_status = [](const Json& e) {
    return e["kind"] == "event" && e["data"]["event"] == "capture://status" &&
           e["data"]["payload"]["recording"] == true;
  };
  ASSERT_FALSE(web_->wait_for(recording_status, 20s).is_null());

  const std::string c = web_->origin("c");
  std::size_t mark = web_->log().size();
  web_->push({{"op", "navigate"}, {"url", c + "/"}});
  ASSERT_TRUE(web_->wait_ready(c, 30s, mark));
  mark = web_->log().size();
  web_->push({{"op", "back"}});
  const auto ran_back = [&](const Json& e) { return e["kind"] == "result" && e["origin"] == c; };
  ASSERT_FALSE(web_->wait_for(ran_back, 20s, mark).is_null());
  mark = web_->log().size();
  EXPECT_FALSE(web_->wait_for(recording_status, 20s, mark).is_null())
      << "no status event after going back";
  EXPECT_EQ(web_->invoke("capture_stop", Json::object(), 40s)["ok"], true);
  program->kill_all();
}

// Started without a display (over ssh, say): the one line, then exit status 101; no abort, so
// no core dump and no crash report. Needs neither the display nor the sound server.
TEST(ProgramWithoutDisplay, EndsWithTheLineAndExitCode101) {
  UserDirs dirs;
  Program program(dirs, "http://127.0.0.1:9/", ProgramOptions{{}, {}, false});
  auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
  EXPECT_EQ(program.stderr_text(),
            "error while building Lumarelle desktop: cannot open the display\n");
  EXPECT_FALSE(fs::exists(dirs.pending()));
}

}  // namespace
}  // namespace lumarelle::testing
