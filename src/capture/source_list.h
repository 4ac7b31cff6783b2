// SourceList: which of a recording's sources deliver audio now.
#pragma once

#include <string>
#include <vector>

#include "common/guarded.h"

namespace lumarelle {

// The recording's sources by name ("system", "microphone"), in start order, each marked as
// delivering or not. The capture path marks a source stopped when its device is lost and
// delivering again when it resumes; the engine lists the delivering ones in its status. Any
// thread.
class SourceList {
 public:
  // Every source named here starts as not delivering.
  explicit SourceList(std::vector<std::string> names);
  SourceList(const SourceList&) = delete;
  SourceList& operator=(const SourceList&) = delete;

  // Marks the named source; an unknown name changes nothing.
  void set_delivering(const std::string& name, bool delivering);
  // The delivering sources' names, in start order.
  std::vector<std::string> delivering() const;

 private:
  struct Entry {
    std::string name;
    bool delivering = false;
  };
  mutable Guarded<std::vector<Entry>> entries_;  // the sources, in start order
};

}  // namespace lumarelle
