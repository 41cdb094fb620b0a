// The process-wide worker pool. Every parallel loop of the library runs on this
// one arena, so nested loops share its threads instead of oversubscribing.
//
// Size: TESMO_NUM_THREADS when it holds a positive integer, otherwise the
// hardware's parallelism. Created on first use, kept until the process ends;
// all its threads are started then, once a check has found room for all of
// them at once, so that a process that cannot start them gets an exception
// from that call (a MemoryError naming the count, and TESMO_NUM_THREADS)
// instead of an abort later, on a worker thread. The next call tries again.
//
// A task that throws ends its loop; the first exception is rethrown on the
// calling thread once the running tasks have finished.
//
// Watching: a loop started from outside the pool (the caller's own thread)
// hands its work to the arena and waits for it, calling the watch hook every
// few tens of milliseconds. When the hook asks to stop, the work is cancelled:
// no new chunk starts, nested loops end early, and once every running task has
// returned the loop throws Interrupted. A loop started inside a task (nested)
// runs as usual and throws Interrupted when its group was cancelled, so that
// a cancelled loop's partial results are never used.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace dravik::pool {

// The work of a loop was cancelled because the watch hook asked to stop. The
// hook's owner knows why (the binding layer leaves its Python error set).
struct Interrupted {};

// Called on the waiting caller's thread while a loop runs; returns true to
// cancel the loop. Installed once by the binding layer; none in plain C++.
using WatchHook = bool (*)() noexcept;
void set_watch_hook(WatchHook hook);

// How often the waiting caller calls the hook, in milliseconds.
inline constexpr int kWatchPeriodMs = 20;

tbb::task_arena& arena();
int num_threads();

// The pool size a TESMO_NUM_THREADS value asks for: a positive integer (up to
// 4096), or 0 when the value is absent or anything else.
int parse_thread_count(const char* text);

// True inside a task whose loop was cancelled. Cheap (a thread-local read):
// long task bodies call check_cancelled() at their natural steps (a tree, a
// node, a block of rows) so that a cancelled loop ends soon.
inline bool cancelled() { return tbb::is_current_task_group_canceling(); }
inline void check_cancelled() {
  if (cancelled()) throw Interrupted{};
}

namespace detail {

// Runs call(arg) as one task of the arena and waits for it from outside,
// watching (see above).
void run_watched(void (*call)(void*), void* arg);
bool forked_child();

// Runs `work` on the pool: watched from the caller's thread, or in place
// inside the current task when already on the pool (every task the library
// runs is the pool's).
template <class Work>
void run(Work& work) {
  if (tbb::task::current_context() == nullptr && !forked_child()) {
    run_watched([](void* w) { (*static_cast<Work*>(w))(); }, &work);
  } else {
    // Called in place, not through arena().execute, which would run the loop
    // under the arena's own context instead of the caller's task group, out
    // of reach of its cancellation.
    work();
    check_cancelled();
  }
}

}  // namespace detail

// f(i) for every i in [begin, end).
template <class F>
void for_each_index(std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end) return;
  if (end - begin == 1) {  // one task: no hand-over
    f(begin);
    return;
  }
  auto work = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end() && !cancelled(); ++i) f(i);
                      });
  };
  detail::run(work);
}

// f(lo, hi) over disjoint sub-ranges covering [begin, end), each at least
// `grain` long (but the last).
template <class F>
void for_each_range(std::size_t begin, std::size_t end, std::size_t grain, F&& f) {
  if (begin >= end) return;
  if (!grain) grain = 1;
  if (end - begin <= grain) {  // one chunk: no hand-over
    f(begin, end);
    return;
  }
  auto work = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
  };
  detail::run(work);
}

template <class It, class Less>
void sort(It first, It last, Less&& less) {
  if (last - first < 500) {  // what parallel_sort sorts serially anyway
    std::sort(first, last, less);
    return;
  }
  auto work = [&] { tbb::parallel_sort(first, last, less); };
  detail::run(work);
}

}  // namespace dravik::pool
