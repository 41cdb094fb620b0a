// The object guard: any number of readers or one writer at a time. A call
// that cannot enter fails at once; nobody waits.
#pragma once

#include <atomic>
#include <cstdint>

namespace dravik {

class Guard {
 public:
  static constexpr std::uint64_t kWriter = ~std::uint64_t{0};

  // Enters as a reader unless a writer holds the guard.
  bool try_read() noexcept {
    std::uint64_t v = state_.load(std::memory_order_relaxed);
    while (v != kWriter) {
      if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void end_read() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  // Enters as the writer when nobody holds the guard.
  bool try_write() noexcept {
    std::uint64_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void end_write() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> state_{0};
};

// A scoped hold on a guard, entered with Enter and left with Leave. `ok()`
// says whether the guard was entered.
template <bool (Guard::*Enter)() noexcept, void (Guard::*Leave)() noexcept>
class Hold {
 public:
  explicit Hold(Guard& g) noexcept : g_(g), ok_((g.*Enter)()) {}
  ~Hold() {
    if (ok_) (g_.*Leave)();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  Guard& g_;
  bool ok_;
};

using ReadLock = Hold<&Guard::try_read, &Guard::end_read>;
using WriteLock = Hold<&Guard::try_write, &Guard::end_write>;

}  // namespace dravik
