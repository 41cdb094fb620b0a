#include "dravik/src/lib/pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

// The address space a worker may take beside its stack: glibc gives each new
// thread that allocates a malloc arena of its own, up to eight per core, and
// reserves 64 MiB of address space for each (twice its largest mmap threshold
// on a 64-bit system). Other C libraries share one heap between threads.
constexpr std::size_t kArenaBytes = std::size_t{64} << 20;
int arenas_for(int threads) {
#ifdef __GLIBC__
  const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  return static_cast<int>(std::min<long>(threads, 8 * cpus));
#else
  (void)threads;
  return 0;
#endif
}

// The threads the kernel counts for this process (Linux), or -1.
int counted_threads() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

// Starts n threads that all exist at the same moment, each with room for
// what a worker will take whatever the order oneTBB starts them in: twice a
// worker's stack (room for what oneTBB and the C library add per thread),
// and beside it, held as an inaccessible reservation (no memory, no commit
// charge), the address space of the malloc arena the worker may create. Under
// an address-space limit those arenas, not the stacks, take most of the room;
// they are made when a worker first allocates, while oneTBB still starts
// other workers, one from another, and a worker it fails to start ends the
// process. So this is where a start must fail, if it fails. Nothing is kept:
// the threads are joined and the reservations given back.
ProbeOutcome probe_threads(int n) {
  const int arenas = arenas_for(n);
  const int before = counted_threads();
  std::vector<pthread_t> threads;
  std::vector<void*> reserved;
  threads.reserve(static_cast<std::size_t>(n));
  reserved.reserve(static_cast<std::size_t>(arenas));
  const std::size_t stack =
      2 * tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr)) return {0, error};
  if (stack) pthread_attr_setstacksize(&attr, stack);
  std::mutex gate;  // held until every thread has started
  auto body = [](void* arg) -> void* {
    std::lock_guard<std::mutex> wait(*static_cast<std::mutex*>(arg));
    return nullptr;
  };
  ProbeOutcome outcome;
  {
    std::lock_guard<std::mutex> hold(gate);
    for (int i = 0; i < n; ++i) {
      if (i < arenas) {
        void* room = mmap(nullptr, kArenaBytes, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room == MAP_FAILED) {
          outcome.error = ENOMEM;
          break;
        }
        reserved.push_back(room);
      }
      pthread_t t;
      outcome.error = pthread_create(&t, &attr, body, &gate);
      if (outcome.error != 0) break;
      threads.push_back(t);
    }
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  for (void* room : reserved) munmap(room, kArenaBytes);
  // A joined thread still counts against a thread-count limit for a moment
  // (the kernel lets it go after the join returns): wait until they are gone,
  // so that the workers started next find their places (within bounds, as
  // other threads of the process may start meanwhile).
  if (before > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (counted_threads() > before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pthread_attr_destroy(&attr);
  outcome.started = static_cast<int>(threads.size());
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
