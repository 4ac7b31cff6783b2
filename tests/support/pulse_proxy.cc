#include "support/pulse_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

namespace lumarelle::testing {
namespace {

// A frame: a descriptor of five big-endian words (payload length, channel, two offset words,
// flags), then the payload. Channel ~0 marks a packet, whose payload is a tag list beginning
// with the command and the request's tag, each as 'L' and a big-endian word.
constexpr size_t kDescriptor = 20;
constexpr uint32_t kPacketChannel = 0xffffffffu;
constexpr uint32_t kError = 0;
constexpr uint32_t kReply = 2;

constexpr int kRelease = 1;
constexpr int kHangUp = 2;

uint32_t word(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

struct Packet {
  uint32_t command;
  uint32_t tag;
};

std::optional<Packet> packet_of(const std::string& frame) {
  if (word(frame.data() + 4) != kPacketChannel || frame.size() < kDescriptor + 10) return {};
  const char* p = frame.data() + kDescriptor;
  if (p[0] != 'L' || p[5] != 'L') return {};
  return Packet{word(p + 1), word(p + 6)};
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One client's connection and the proxy's own connection to the server for it.
struct PulseProxy::Link {
  int client = -1;
  int server = -1;
  std::string from_client;  // bytes not yet a whole frame
  std::string from_server;
  std::map<uint32_t, uint32_t> requests;  // tag -> command, of requests whose reply may be held
  std::vector<std::string> held;          // whole reply frames held back, in order

  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

PulseProxy::PulseProxy() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || !std::string_view(server).starts_with("unix:")) return;
  upstream_ = server + 5;
  char pattern[] = "/tmp/lumarelle-proxy.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  {
    std::ofstream config(dir_ / "client.conf");
    config << "autospawn = no\nenable-shm = no\nenable-memfd = no\n";
  }
  const std::string socket_path = (dir_ / "native").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listener_ = fd;
  // The configuration first: a connection made between the two goes straight to the server.
  config_env_.emplace("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string());
  server_env_.emplace("PULSE_SERVER", "unix:" + socket_path);
  thread_ = std::thread([this] { run(); });
}

PulseProxy::~PulseProxy() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    const char byte = 0;
    if (::write(wake_[1], &byte, 1) < 0) {
      // The thread is blocked nowhere else: it sees stop_ at its next poll.
    }
    thread_.join();
  }
  links_.clear();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PulseProxy::hold_replies_to(PulseCommand command) {
  std::lock_guard lock(mu_);
  holding_.insert(static_cast<uint32_t>(command));
}

size_t PulseProxy::held() {
  std::lock_guard lock(mu_);
  return held_;
}

bool PulseProxy::wait_held(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

void PulseProxy::release() {
  on_thread(kRelease);
}

void PulseProxy::hang_up() {
  on_thread(kHangUp);
}

void PulseProxy::on_thread(int request) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mu_);
  request_ = request;
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) != 1) return;
  changed_.wait(lock, [&] { return request_ == 0; });
}

void PulseProxy::run() {
  for (;;) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& link : links_) {
      fds.push_back({link->client, POLLIN, 0});
      fds.push_back({link->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

    if (fds[1].revents != 0) {
      char bytes[16];
      if (::read(wake_[0], bytes, sizeof bytes) < 0) {
        // Only a wake-up: nothing to read is no fault.
      }
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (request_ == kRelease) {
        holding_.clear();
        for (auto& link : links_) {
          for (const std::string& frame : link->held)
            write_all(link->client, frame);
          link->held.clear();
        }
      } else if (request_ == kHangUp) {
        links_.clear();
      }
      if (request_ != 0) {
        request_ = 0;
        changed_.notify_all();
        continue;  // the links may be gone: poll them anew
      }
    }
    std::vector<Link*> closed;
    for (size_t i = 0; i < links_.size(); ++i) {
      Link& link = *links_[i];
      const bool client_ok = fds[2 + 2 * i].revents == 0 || pump(link, true);
      const bool server_ok = fds[3 + 2 * i].revents == 0 || pump(link, false);
      if (!client_ok || !server_ok) closed.push_back(&link);
    }
    // A side that closes ends the other: each client has its own connection to the server.
    std::erase_if(links_, [&](const auto& link) {
      return std::find(closed.begin(), closed.end(), link.get()) != closed.end();
    });
    if (fds[0].revents != 0) accept_client();
  }
}

void PulseProxy::accept_client() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  auto link = std::make_unique<Link>();
  link->client = client;
  link->server = connect_unix(upstream_);
  if (link->server < 0) return;  // the client sees the connection end, as with no server
  links_.push_back(std::move(link));
}

bool PulseProxy::pump(Link& link, bool from_client) {
  char bytes[65536];
  const int in = from_client ? link.client : link.server;
  const int out = from_client ? link.server : link.client;
  const ssize_t n = ::read(in, bytes, sizeof bytes);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  std::string& buffer = from_client ? link.from_client : link.from_server;
  buffer.append(bytes, static_cast<size_t>(n));
  size_t at = 0;
  std::string forward;
  while (buffer.size() - at >= kDescriptor) {
    const size_t size = kDescriptor + word(buffer.data() + at);
    if (buffer.size() - at < size) break;
    std::string frame = buffer.substr(at, size);
    at += size;
    const std::optional<Packet> packet = packet_of(frame);
    std::lock_guard lock(mu_);
    if (packet && from_client && holding_.contains(packet->command)) {
      link.requests[packet->tag] = packet->command;
    } else if (packet && !from_client && (packet->command == kReply || packet->command == kError)) {
      auto request = link.requests.find(packet->tag);
      if (request != link.requests.end()) {
        const bool hold = holding_.contains(request->second);
        link.requests.erase(request);
        if (hold) {
          link.held.push_back(std::move(frame));
          ++held_;
          changed_.notify_all();
          continue;
        }
      }
    }
    forward += frame;
  }
  buffer.erase(0, at);
  return forward.empty() || write_all(out, forward);
}

}  // namespace lumarelle::testing
