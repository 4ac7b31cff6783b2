/*
 * Keeps one delivering flag per named source in a single Guarded vector. The constructor enters
 * every name as not delivering, set_delivering changes every entry with that name, and
 * delivering() copies the marked names in constructor order.
 */
#include "capture/source_list.h"

#include <utility>

namespace lumarelle {

SourceList::SourceList(std::vector<std::string> names) {
  auto entries = entries_.lock();
  for (std::string& name : names) entries->push_back(Entry{std::move(name), false});
}

void SourceList::set_delivering(const std::string& name, bool delivering) {
  // Called from device stream threads, which carry on whatever happened elsewhere.
  auto entries = entries_.lock_unless_poisoned();
  // A poisoned lock drops the mark instead of throwing into the stream thread.
  if (!entries) return;
  for (Entry& entry : **entries) {
    if (entry.name == name) entry.delivering = delivering;
  }
}

std::vector<std::string> SourceList::delivering() const {
  std::vector<std::string> names;
  auto entries = entries_.lock();
  for (const Entry& entry : *entries) {
    if (entry.delivering) names.push_back(entry.name);
  }
  return names;
}

}  // namespace lumarelle
