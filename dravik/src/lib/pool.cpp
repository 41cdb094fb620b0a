#include "dravik/src/lib/pool.hpp"

#include <pthread.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dravik/src/lib/failure.hpp"

namespace dravik::pool {
namespace {

std::atomic<WatchHook> watch_hook{nullptr};

// Set in a child made by fork after the pool started: the child has none of
// the pool's threads, only oneTBB's record of them, so work handed to the
// arena would never run there. Such a child runs its loops on the calling
// thread, unwatched.
std::atomic<bool> forked{false};

int configured_threads() {
  if (int n = parse_thread_count(std::getenv("TESMO_NUM_THREADS"))) return n;
  return tbb::this_task_arena::max_concurrency();
}

// Starts and joins n threads that all exist at the same moment, each with
// twice the stack the pool's workers get (room for what oneTBB and the C
// library add per thread), to learn whether the process can start the pool
// at all: oneTBB starts most of its workers from other workers, and a
// failure there ends the process.
void probe_threads(int n) {
  const std::size_t stack =
      2 * tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::bad_alloc();
  if (stack) pthread_attr_setstacksize(&attr, stack);
  std::atomic<bool> release{false};
  std::vector<pthread_t> started;
  started.reserve(static_cast<std::size_t>(n));
  int error = 0;
  auto hold = [](void* flag) -> void* {
    auto* f = static_cast<std::atomic<bool>*>(flag);
    while (!f->load(std::memory_order_acquire)) std::this_thread::yield();
    return nullptr;
  };
  for (int i = 0; i < n; ++i) {
    pthread_t t;
    error = pthread_create(&t, &attr, hold, &release);
    if (error != 0) break;
    started.push_back(t);
  }
  release.store(true, std::memory_order_release);
  for (pthread_t t : started) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (error == ENOMEM || error == EAGAIN) throw std::bad_alloc();
  if (error != 0)
    throw InternalError("the worker pool cannot start its threads (pthread_create error " +
                        std::to_string(error) + ")");
}

// Runs one task per thread, each waiting (up to a short deadline) until all
// have started, so that oneTBB starts every worker now, right after the probe.
void start_workers(tbb::task_arena& a, int n) {
  std::atomic<int> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  a.execute([&] {
    tbb::parallel_for(
        0, n, 1,
        [&](int) {
          arrived.fetch_add(1, std::memory_order_acq_rel);
          while (arrived.load(std::memory_order_acquire) < n &&
                 std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
}

tbb::task_arena* make_arena() {
  const int n = configured_threads();
  probe_threads(n);
  // The caller waits outside the arena while its work runs, so every slot
  // goes to a worker: n workers, which oneTBB's process-wide limit (by
  // default one below the core count) must allow.
  static tbb::global_control workers(
      tbb::global_control::max_allowed_parallelism,
      std::max<std::size_t>(
          static_cast<std::size_t>(n) + 1,
          tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
  static const bool fork_noted =
      pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); }) == 0;
  (void)fork_noted;
  auto a = std::make_unique<tbb::task_arena>(n, 0);
  a->initialize();
  start_workers(*a, n);
  return a.release();
}

// What a watched run shares with the task that runs it. Held by both, so that
// whichever leaves last frees it.
struct Watch {
  tbb::task_group_context context{tbb::task_group_context::isolated};
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  bool abandoned = false;  // the caller left before the task started
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

void set_watch_hook(WatchHook hook) { watch_hook.store(hook, std::memory_order_release); }

int parse_thread_count(const char* text) {
  if (!text || *text < '0' || *text > '9') return 0;  // no sign, no blanks
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n <= 0 || n > 4096) return 0;
  return static_cast<int>(n);
}

tbb::task_arena& arena() {
  // Created by the first call that gets through (a failed start throws and
  // the next call tries again); never torn down before the exit handlers run.
  static std::atomic<tbb::task_arena*> instance{nullptr};
  static std::mutex creating;
  if (tbb::task_arena* a = instance.load(std::memory_order_acquire)) return *a;
  std::lock_guard<std::mutex> lock(creating);
  if (!instance.load(std::memory_order_relaxed))
    instance.store(make_arena(), std::memory_order_release);
  return *instance.load(std::memory_order_relaxed);
}

int num_threads() { return arena().max_concurrency(); }

namespace detail {

bool forked_child() { return forked.load(std::memory_order_relaxed); }

void run_watched(void (*call)(void*), void* arg) {
  tbb::task_arena& a = arena();
  const WatchHook hook = watch_hook.load(std::memory_order_acquire);
  auto watch = std::make_shared<Watch>();
  try {
    a.enqueue([watch, call, arg] {
      {
        std::lock_guard<std::mutex> lock(watch->mutex);
        if (watch->abandoned) return;
        watch->started = true;
      }
      try {
        tbb::task_group group(watch->context);
        group.run_and_wait([&] { call(arg); });
      } catch (...) {
        watch->error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(watch->mutex);
      watch->done = true;
      watch->finished.notify_one();
    });
  } catch (...) {
    // The task may be queued all the same: it must not run once this frame
    // is gone, and it must be waited for if it already runs.
    std::unique_lock<std::mutex> lock(watch->mutex);
    if (!watch->started) {
      watch->abandoned = true;
      throw;
    }
    watch->finished.wait(lock, [&] { return watch->done; });
    throw;
  }

  bool interrupted = false;
  std::unique_lock<std::mutex> lock(watch->mutex);
  while (!watch->done) {
    if (!hook || interrupted) {
      watch->finished.wait(lock, [&] { return watch->done; });
      break;
    }
    if (watch->finished.wait_for(lock, std::chrono::milliseconds(kWatchPeriodMs),
                                 [&] { return watch->done; }))
      break;
    lock.unlock();
    if (hook()) {
      interrupted = true;
      watch->context.cancel_group_execution();
    }
    lock.lock();
  }
  lock.unlock();
  if (interrupted) throw Interrupted{};
  if (watch->error) std::rethrow_exception(watch->error);
}

}  // namespace detail
}  // namespace dravik::pool
