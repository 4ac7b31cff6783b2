// ScopeExit: runs a function when the scope that holds it ends, on every way out (return or
// exception), unless it has been dismissed first.
//
//   ScopeExit undo([&] { remove_registration(); });
//   ...
//   undo.dismiss();  // the work is handed on: nothing to undo any more
#pragma once

#include <utility>

namespace lumarelle {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The function runs from a destructor, so it must not throw.
  ~ScopeExit() {
    if (armed_) f_();
  }

  // The function will not run.
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace lumarelle
