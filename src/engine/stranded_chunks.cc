/*
 * Remembers files by the lstat identity of whatever is at each path and checks later whether that
 * same file is still there. add records or refreshes an identity, holds re-stats the path and
 * compares it, and in_place counts remembered files that still match.
 */
#include "engine/stranded_chunks.h"

#include <sys/stat.h>

namespace lumarelle {

bool StrandedChunks::identify(const std::filesystem::path& path, Identity& out) {
  struct stat st;
  // lstat does not follow links, so a symlink, a directory or a missing path all count as no file
  // here.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

bool StrandedChunks::same(const Identity& a, const Identity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

bool StrandedChunks::add(const std::filesystem::path& path) {
  Identity now;
  if (!identify(path, now)) return true;
  auto [it, inserted] = files_.try_emplace(path, now);
  if (inserted) return true;
  // False only when the very same file is added twice.
  if (same(it->second, now)) return false;
  it->second = now;  // another file under a known name
  return true;
}

bool StrandedChunks::holds(const std::filesystem::path& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  Identity now;
  return identify(path, now) && same(it->second, now);
}

uint64_t StrandedChunks::in_place(const std::filesystem::path& dir) const {
  uint64_t n = 0;
  for (const auto& [path, identity] : files_) {
    // Each file is re-stated here, so a chunk that was moved, removed or rewritten since it was
    // added drops out of the count.
    if ((dir.empty() || path.parent_path() == dir) && holds(path)) ++n;
  }
  return n;
}

}  // namespace lumarelle
