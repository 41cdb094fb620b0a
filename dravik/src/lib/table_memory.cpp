#include "dravik/src/lib/table_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace dravik::table_memory {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A malloc block starts with a header that gives its size; the buffer
// follows it.
struct MallocHeader {
  std::uint64_t bytes;
  std::uint64_t unused;  // keeps the buffer 16-byte aligned
};
static_assert(sizeof(MallocHeader) == 16);
constexpr std::size_t kMallocOffset = sizeof(MallocHeader);

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every buffer comes from malloc, where it is watched.
constexpr bool kMap = false;
#else
constexpr bool kMap = true;
#endif

MallocHeader* header_of(void* p) { return static_cast<MallocHeader*>(p) - 1; }

void* finish_malloc(void* block, std::size_t bytes) {
  auto* h = static_cast<MallocHeader*>(block);
  *h = MallocHeader{static_cast<std::uint64_t>(bytes), 0};
  return h + 1;
}

bool huge_page_aligned(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & (kHugePage - 1)) == 0;
}

struct Mapping {
  std::uint32_t pages = 0;  // 2 MiB pages
  std::uint64_t bytes = 0;  // the size asked for
};

// The mapped buffers of the process. A mapped buffer is its whole mapping,
// from the first byte of a 2 MiB page on, so that it takes the pages its
// size needs and not one more; what release needs to know of it is kept
// here, keyed by its address, and not in a header in front of it. A malloc
// buffer never sits at the start of a 2 MiB page unless by chance, so the
// table is only asked about those that do.
//
// Mappings given up by release are kept for reuse, a few and up to a bound:
// a table of the size the last call made is then had without a page fault,
// where a fresh mapping would be faulted in and zeroed by the kernel again.
// A kept mapping is advised as lazily freed, so that the kernel takes its
// pages back whenever it needs them, and a reuse writes over what is left.
// Only buffers that need not be zeroed are taken from here.
class Mappings {
 public:
  // Records a new buffer over `block`; false when the record cannot be made.
  bool add(char* block, Mapping m) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      live_.emplace(block, m);
      return true;
    } catch (...) {
      return false;
    }
  }
  // The record of a mapped buffer, or nullptr when `p` is not one. The
  // record stays valid until the buffer is released.
  const Mapping* find(void* p) noexcept {
    if (!huge_page_aligned(p)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(static_cast<char*>(p));
    return it == live_.end() ? nullptr : &it->second;
  }
  // A kept mapping of exactly `pages` 2 MiB pages, the latest kept first,
  // recorded again as a buffer of `bytes`; nullptr when there is none.
  char* take(std::uint32_t pages, std::uint64_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (kept_[i].pages != pages) continue;
      try {
        live_.emplace(kept_[i].block, Mapping{pages, bytes});
      } catch (...) {
        return nullptr;
      }
      return remove(i).block;
    }
    return nullptr;
  }
  // Ends the buffer at `block` (of `pages`): keeps its mapping, giving up
  // the oldest ones kept when over the bounds, or unmaps it when it is too
  // large to keep.
  void release(char* block, std::uint32_t pages) noexcept {
    const std::size_t length = std::size_t{pages} * kHugePage;
    if (pages <= kMaxPages) ::madvise(block, length, MADV_FREE);
    Entry evicted[kSlots];
    std::size_t n_evicted = 0;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(block);
      if (pages <= kMaxPages) {
        while (count_ == kSlots || kept_pages_ + pages > kMaxPages)
          evicted[n_evicted++] = remove(0);
        kept_[count_++] = Entry{block, pages};
        kept_pages_ += pages;
        kept = true;
      }
    }
    for (std::size_t i = 0; i < n_evicted; ++i)
      ::munmap(evicted[i].block, std::size_t{evicted[i].pages} * kHugePage);
    if (!kept) ::munmap(block, length);
  }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kMaxPages = 256;  // 512 MiB
  struct Entry {
    char* block = nullptr;
    std::uint32_t pages = 0;
  };
  // Takes entry i out of the kept list, keeping the others in the order kept.
  Entry remove(std::size_t i) {
    const Entry e = kept_[i];
    for (std::size_t t = i + 1; t < count_; ++t) kept_[t - 1] = kept_[t];
    --count_;
    kept_pages_ -= e.pages;
    return e;
  }

  std::mutex mutex_;
  std::unordered_map<char*, Mapping> live_;
  Entry kept_[kSlots];
  std::size_t count_ = 0;
  std::size_t kept_pages_ = 0;
};

Mappings* the_mappings = nullptr;
void lock_mappings() { the_mappings->lock(); }
void unlock_mappings() { the_mappings->unlock(); }

Mappings& mappings() {
  // Never destroyed: in use until exit. A fork waits for the lock, so that
  // the child's copy is never left locked by a thread the child does not have.
  static Mappings* m = [] {
    the_mappings = new Mappings;
    pthread_atfork(&lock_mappings, &unlock_mappings, &unlock_mappings);
    return the_mappings;
  }();
  return *m;
}

void* map_block(std::size_t bytes, bool zeroed) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (length / kHugePage > UINT32_MAX) return nullptr;
  const auto pages = static_cast<std::uint32_t>(length / kHugePage);
  if (!zeroed) {
    if (char* block = mappings().take(pages, bytes)) return block;
  }
  // Room for aligning the start; what lies outside the aligned block is
  // given back at once. Reserved as malloc's own mappings are, so that the
  // kernel refuses a size it could never back (the cells of a broadcast
  // view, say) at once instead of when the pages are written.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  auto* block = reinterpret_cast<char*>(aligned);
  if (!mappings().add(block, Mapping{pages, bytes})) {
    ::munmap(block, length);
    return nullptr;
  }
  // Advice only: a kernel without huge pages maps small ones.
  ::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void* allocate(std::size_t bytes, bool zeroed) noexcept {
  if (kMap && bytes >= kMappedBytes) return map_block(bytes, zeroed);
  if (bytes > SIZE_MAX - kMallocOffset) return nullptr;
  void* block = zeroed ? std::calloc(1, bytes + kMallocOffset) : std::malloc(bytes + kMallocOffset);
  if (!block) return nullptr;
  return finish_malloc(block, bytes);
}

void* reallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return allocate(bytes, false);
  std::uint64_t old_bytes;
  if (const Mapping* m = mappings().find(p)) {
    old_bytes = m->bytes;
  } else {
    old_bytes = header_of(p)->bytes;
    if (!(kMap && bytes >= kMappedBytes)) {
      if (bytes > SIZE_MAX - kMallocOffset) return nullptr;
      void* block = std::realloc(header_of(p), bytes + kMallocOffset);
      if (!block) return nullptr;
      return finish_malloc(block, bytes);
    }
  }
  void* q = allocate(bytes, false);
  if (!q) return nullptr;
  std::memcpy(q, p, old_bytes < bytes ? old_bytes : bytes);
  release(p);
  return q;
}

void discard(void* p, std::size_t offset, std::size_t bytes) noexcept {
  if (!p || bytes == 0 || !mappings().find(p)) return;
  // Whole huge pages only: giving back part of one would split it into
  // small pages, which a later reuse of the buffer then faults in one by one.
  constexpr std::uintptr_t kPage = kHugePage;
  const auto from = reinterpret_cast<std::uintptr_t>(p) + offset;
  const std::uintptr_t lo = (from + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t hi = (from + bytes) & ~(kPage - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void release(void* p) noexcept {
  if (!p) return;
  if (const Mapping* m = mappings().find(p)) {
    mappings().release(static_cast<char*>(p), m->pages);
  } else {
    std::free(header_of(p));
  }
}

}  // namespace dravik::table_memory
