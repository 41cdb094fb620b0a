#include "dravik/src/lib/pool.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace dravik::pool {
namespace {

int configured_threads() {
  if (int n = parse_thread_count(std::getenv("TESMO_NUM_THREADS"))) return n;
  return tbb::this_task_arena::max_concurrency();
}

}  // namespace

int parse_thread_count(const char* text) {
  if (!text || *text < '0' || *text > '9') return 0;  // no sign, no blanks
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n <= 0 || n > 4096) return 0;
  return static_cast<int>(n);
}

tbb::task_arena& arena() {
  // Function-local static: created on first use, thread-safe, never torn down
  // before the exit handlers run.
  static tbb::task_arena* instance = [] {
    auto* a = new tbb::task_arena(configured_threads());
    a->initialize();
    return a;
  }();
  return *instance;
}

int num_threads() { return arena().max_concurrency(); }

}  // namespace dravik::pool
