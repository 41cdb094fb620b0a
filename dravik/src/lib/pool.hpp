// The process-wide worker pool. Every parallel loop of the library runs on this
// one arena, so nested loops share its threads instead of oversubscribing.
//
// Size: TESMO_NUM_THREADS when it holds a positive integer, otherwise the
// hardware's parallelism. Created on first use, kept until the process ends.
// A task that throws ends its loop; the first exception is rethrown on the
// calling thread once the running tasks have finished.
#pragma once

#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace dravik::pool {

tbb::task_arena& arena();
int num_threads();

// The pool size a TESMO_NUM_THREADS value asks for: a positive integer (up to
// 4096), or 0 when the value is absent or anything else.
int parse_thread_count(const char* text);

// f(i) for every i in [begin, end).
template <class F>
void for_each_index(std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end) return;
  arena().execute([&] {
    tbb::parallel_for(begin, end, [&](std::size_t i) { f(i); });
  });
}

// f(lo, hi) over disjoint sub-ranges covering [begin, end), each at least
// `grain` long (but the last).
template <class F>
void for_each_range(std::size_t begin, std::size_t end, std::size_t grain, F&& f) {
  if (begin >= end) return;
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain ? grain : 1),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
  });
}

template <class It, class Less>
void sort(It first, It last, Less&& less) {
  arena().execute([&] { tbb::parallel_sort(first, last, less); });
}

}  // namespace dravik::pool
