// StrandedChunks: the chunks of this run that could not be read and could not be moved to the
// damaged area either (Queue::set_aside failed). Each stays where it is, untouched, for the
// rest of the run: it is reported once, never read, posted, merged or moved again, and not
// counted as pending, so that its meeting finishes as it would without it. After a restart
// the program meets it afresh and tries the move again.
//
// A file is known by its device, inode, size and modification time, so a chunk written later
// under the same name (a meeting recorded again from the same offset) is a chunk like any
// other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>

namespace lumarelle {

class StrandedChunks {
 public:
  // Remembers the file now at `path`; answers false when that same file was known already.
  // A file that is no longer there is not remembered (answers true).
  bool add(const std::filesystem::path& path);
  // Whether the file at `path` is one remembered.
  bool holds(const std::filesystem::path& path) const;
  // How many remembered files are still in place in directory `dir` (empty: anywhere).
  uint64_t in_place(const std::filesystem::path& dir = {}) const;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
  };
  static bool identify(const std::filesystem::path& path, Identity& out);
  static bool same(const Identity& a, const Identity& b);

  std::map<std::filesystem::path, Identity> files_;
};

}  // namespace lumarelle
