#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dravik/src/lib/pool.hpp"

namespace dravik {
namespace {

TEST(Pool, ThreadCountSetting) {
  EXPECT_EQ(pool::parse_thread_count("3"), 3);
  EXPECT_EQ(pool::parse_thread_count("1"), 1);
  for (const char* bad : {"", "0", "-2", "2x", " 2", "1.5", "abc", "99999999999999999999"})
    EXPECT_EQ(pool::parse_thread_count(bad), 0) << bad;
  EXPECT_EQ(pool::parse_thread_count(nullptr), 0);
}

TEST(Pool, TaskFailureReachesTheCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(pool::for_each_index(0, 10000,
                                    [&](std::size_t i) {
                                      ++ran;
                                      if (i == 17) throw std::runtime_error("task 17");
                                    }),
               std::runtime_error);
  EXPECT_GT(ran.load(), 0);
  // The pool is still usable afterwards, nested loops included.
  std::atomic<int> sum{0};
  pool::for_each_index(
      0, 8, [&](std::size_t) { pool::for_each_index(0, 8, [&](std::size_t) { ++sum; }); });
  EXPECT_EQ(sum.load(), 64);
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

using Clock = std::chrono::steady_clock;

// The hook the tests install: counts its calls, remembers the thread, and
// asks to stop from its `stop_at`-th call on.
std::atomic<int> hook_calls{0};
std::atomic<int> stop_at{1};
std::thread::id hook_thread;
bool test_hook() noexcept {
  hook_thread = std::this_thread::get_id();
  return hook_calls.fetch_add(1) + 1 >= stop_at.load();
}

class WatchedPool : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_calls = 0;
    stop_at = 1;
    pool::set_watch_hook(&test_hook);
  }
  void TearDown() override { pool::set_watch_hook(nullptr); }
};

void nap(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(WatchedPool, CancelledLoopStopsSoonAndThrows) {
  // About 2 s of work on the whole pool; the hook stops it at its first call.
  const std::size_t tasks = 200 * static_cast<std::size_t>(pool::num_threads());
  std::atomic<std::size_t> ran{0};
  const auto t0 = Clock::now();
  EXPECT_THROW(pool::for_each_index(0, tasks,
                                    [&](std::size_t) {
                                      nap(10);
                                      ++ran;
                                    }),
               pool::Interrupted);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_LT(ran.load(), tasks);
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(hook_thread, std::this_thread::get_id());  // the caller's own thread
}

TEST_F(WatchedPool, NestedLoopOfACancelledGroupThrowsInsteadOfReturning) {
  // Every outer task runs an inner loop; once the group is cancelled, an
  // inner loop must not return to code that would use its partial results.
  std::atomic<int> used_partial{0};
  EXPECT_THROW(pool::for_each_index(0, 64,
                                    [&](std::size_t) {
                                      std::atomic<int> inner{0};
                                      pool::for_each_range(0, 400, 1,
                                                           [&](std::size_t, std::size_t) {
                                                             nap(1);
                                                             ++inner;
                                                           });
                                      if (pool::cancelled()) ++used_partial;
                                    }),
               pool::Interrupted);
  EXPECT_EQ(used_partial.load(), 0);
  // The pool works normally afterwards.
  pool::set_watch_hook(nullptr);
  std::atomic<int> sum{0};
  pool::for_each_index(0, 100, [&](std::size_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 4950);
}

TEST_F(WatchedPool, TaskErrorWinsWhenTheHookNeverStops) {
  stop_at = 1 << 30;
  EXPECT_THROW(pool::for_each_index(0, 400,
                                    [&](std::size_t i) {
                                      nap(5);
                                      if (i == 300) nap(60);  // the hook runs meanwhile
                                      if (i == 300) throw std::runtime_error("task 300");
                                    }),
               std::runtime_error);
  EXPECT_GT(hook_calls.load(), 0);
}

TEST(Pool, EveryThreadOfThePoolWorksAtOnce) {
  // The caller waits outside the arena, so the workers alone must fill it:
  // one task per thread, each waiting until all have started.
  const int n = pool::num_threads();
  std::atomic<int> arrived{0};
  std::atomic<int> saw_all{0};
  pool::for_each_range(0, static_cast<std::size_t>(n), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      ++arrived;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (arrived.load() < n && Clock::now() < deadline) std::this_thread::yield();
      if (arrived.load() >= n) ++saw_all;
    }
  });
  EXPECT_EQ(saw_all.load(), n);
}

TEST(Pool, SortsLargeAndSmallRanges) {
  for (std::size_t size : {std::size_t{10}, std::size_t{100000}}) {
    std::vector<std::uint64_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = (i * 2654435761u) % 1000003u;
    pool::sort(v.begin(), v.end(), std::less<>());
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << size;
  }
}

}  // namespace
}  // namespace dravik
