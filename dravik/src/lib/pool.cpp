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
#include <string>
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

// What starting n threads at once met: how many ran together, and the error
// of the first that could not start (0 when all did).
struct ProbeOutcome {
  int started = 0;
  int error = 0;
};

// Starts n threads that all exist at the same moment, each costing at least
// what a worker will: twice a worker's stack (room for what oneTBB and the C
// library add per thread) and a first malloc, which gives the thread a malloc
// arena of its own (glibc reserves 64 MiB of address space for each, up to
// eight per core). Under an address-space limit those arenas, not the stacks,
// take most of the room, so each thread makes its malloc before the next one
// is started: the order in which oneTBB's workers, started one from another,
// would take it. oneTBB cannot report a worker it failed to start (the
// failure ends the process), so this is the one place a start can fail.
// The arenas outlive these threads and go to the next threads started, the
// workers, whose stacks then take the room these stacks leave.
ProbeOutcome probe_threads(int n) {
  const std::size_t stack =
      2 * tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr)) return {0, error};
  if (stack) pthread_attr_setstacksize(&attr, stack);
  struct Shared {
    std::mutex gate;  // held by the starting thread until every thread has started
    std::atomic<int> allocated{0};
  } shared;
  struct Slot {
    pthread_t thread;
    void* block;  // freed by the starting thread, so that no compiler drops the malloc
    Shared* shared;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(n), Slot{pthread_t{}, nullptr, &shared});
  auto body = [](void* arg) -> void* {
    auto* slot = static_cast<Slot*>(arg);
    slot->block = std::malloc(64);
    slot->shared->allocated.fetch_add(1, std::memory_order_release);
    std::lock_guard<std::mutex> wait(slot->shared->gate);
    return nullptr;
  };
  ProbeOutcome outcome;
  {
    std::lock_guard<std::mutex> hold(shared.gate);
    for (Slot& slot : slots) {
      outcome.error = pthread_create(&slot.thread, &attr, body, &slot);
      if (outcome.error != 0) break;
      ++outcome.started;
      while (shared.allocated.load(std::memory_order_acquire) < outcome.started)
        std::this_thread::yield();
    }
  }
  for (int i = 0; i < outcome.started; ++i) {
    pthread_join(slots[static_cast<std::size_t>(i)].thread, nullptr);
    std::free(slots[static_cast<std::size_t>(i)].block);
  }
  pthread_attr_destroy(&attr);
  return outcome;
}

[[noreturn]] void cannot_start(int n, const ProbeOutcome& probe) {
  if (probe.error != EAGAIN && probe.error != ENOMEM)
    throw InternalError("the worker pool cannot start its threads (pthread_create error " +
                        std::to_string(probe.error) + ")");
  const bool configured = parse_thread_count(std::getenv("TESMO_NUM_THREADS")) != 0;
  throw Failure(PyKind::MemoryError,
                "the worker pool could not start " + std::to_string(n - probe.started) +
                    " of its " + std::to_string(n) + " threads (" +
                    (configured ? "TESMO_NUM_THREADS=" + std::to_string(n)
                                : std::string("one per core; TESMO_NUM_THREADS is not set")) +
                    "): only " + std::to_string(probe.started) +
                    " can run at once under this process's address-space or thread limit, each "
                    "taking a stack and a malloc arena; set TESMO_NUM_THREADS to fewer threads, "
                    "leaving room for the data");
}

// Runs one task per thread, each waiting (up to a deadline) until all have
// started, so that oneTBB starts every worker now, right after the probe,
// while the room the probe found is still free.
void start_workers(tbb::task_arena& a, int n) {
  std::atomic<int> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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
  const ProbeOutcome probe = probe_threads(n);
  if (probe.error != 0) cannot_start(n, probe);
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
