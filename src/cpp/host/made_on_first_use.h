// A value made from its sources when first asked for and made again after invalidate() (a host structure of an
// engine's records that a refit changes). Thread-safe.
#pragma once

#include <mutex>

namespace vortan::host {

template <typename Value>
class MadeOnFirstUse {
 public:
  // The pointer stays valid until the next invalidate().
  template <typename... Sources>
  Value const* get(Sources const&... sources) {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (!current_) {
      value_ = Value(sources...);
      current_ = true;
    }
    return &value_;
  }

  void invalidate() {
    std::lock_guard<std::mutex> const lock(mutex_);
    current_ = false;
    value_ = Value();
  }

 private:
  std::mutex mutex_;
  bool current_ = false;
  Value value_;
};

}  // namespace vortan::host
