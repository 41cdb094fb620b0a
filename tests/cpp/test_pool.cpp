#include "dravik/src/lib/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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
  pool::for_each_index(0, 8, [&](std::size_t) {
    pool::for_each_index(0, 8, [&](std::size_t) { ++sum; });
  });
  EXPECT_EQ(sum.load(), 64);
}

}  // namespace
}  // namespace dravik
