// Saves 6-second chunks and rewrites "meta.json" in a loop until it is killed. Usage:
//   queue_crash_writer <queue root> <meeting id>
// After each chunk and its "meta.json" are saved it writes one byte to file descriptor 3 (when
// open), so that the test can kill it after a given amount of progress instead of a time.
// The samples of each chunk are derived from its offset (see crash_test.cc), so a reader can
// tell a whole chunk from a damaged one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "queue/queue.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: queue_crash_writer <root> <meeting id>\n");
    return 2;
  }
  const lumarelle::Queue queue(argv[1]);
  const std::string id = argv[2];
  std::vector<int16_t> samples(96000);
  for (uint64_t n = 0;; ++n) {
    const uint64_t offset = n * 6000;
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>((offset / 6000 * 131 + i * 7) % 65536 - 32768);
    if (!queue.save(id, offset, samples, std::string(60, "-smb"[n % 4]))) return 1;
    const lumarelle::MeetingMeta meta{"https://api.example/" + std::string(n % 200, 'x'),
                                      n % 2 == 1};
    if (!queue.set_meta(id, meta)) return 1;
    const char saved = 's';
    if (::write(3, &saved, 1) != 1 && errno != EBADF) return 1;
  }
}
