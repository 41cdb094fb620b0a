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

// Scoped holders. `ok()` says whether the guard was entered.
class ReadLock {
 public:
  explicit ReadLock(Guard& g) noexcept : g_(g), ok_(g.try_read()) {}
  ~ReadLock() {
    if (ok_) g_.end_read();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  Guard& g_;
  bool ok_;
};

class WriteLock {
 public:
  explicit WriteLock(Guard& g) noexcept : g_(g), ok_(g.try_write()) {}
  ~WriteLock() {
    if (ok_) g_.end_write();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  Guard& g_;
  bool ok_;
};

}  // namespace dravik
