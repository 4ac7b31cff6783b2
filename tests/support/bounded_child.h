// Runs a piece of a test in a forked child process with a time limit and a limit on how much
// more address space it may map, so that a hang or an unbounded read fails that case (with a
// text saying so) instead of stopping or exhausting the whole test run. The child answers a
// text, which the parent compares.
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace lumarelle::testing {

struct ChildLimits {
  unsigned seconds = 20;                          // killed by SIGALRM after this
  uint64_t extra_address_space = uint64_t{1} << 30;  // beyond what the child has mapped at fork
  // File modes apply to the child even when the tests run as root: it gives up the
  // capabilities that let root read and search whatever the modes say.
  bool file_modes_apply = false;
};

// The process's current virtual size in bytes.
inline uint64_t virtual_size() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A "Vm..." line of /proc/self/status in bytes (0 when missing).
inline uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key + ":") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Starts measuring the peak resident size afresh (the child inherits its parent's peak);
// answers false when the kernel does not allow it.
inline bool reset_peak_resident_size() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

inline void drop_file_mode_override() {
  if (::geteuid() != 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~bits;
  data[0].permitted &= ~bits;
  data[0].inheritable &= ~bits;
  ::syscall(SYS_capset, &header, data);
}

// Runs `body` in a child process under `limits`; answers what `body` answered, or how the
// child ended.
inline std::string run_in_child(const std::function<std::string()>& body,
                                const ChildLimits& limits = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(limits.seconds);
    if (limits.file_modes_apply) drop_file_mode_override();
    if (limits.extra_address_space != 0) {
      const uint64_t limit = virtual_size() + limits.extra_address_space;
      const rlimit as{limit, limit};
      ::setrlimit(RLIMIT_AS, &as);
    }
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("threw ") + e.what();
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "hung (no answer within the time limit)"
                                       : std::string("ended by ") + ::strsignal(WTERMSIG(status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "exited with " + std::to_string(WEXITSTATUS(status)) + ": " + out;
  return out;
}

}  // namespace lumarelle::testing
