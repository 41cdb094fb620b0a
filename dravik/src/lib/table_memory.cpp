#include "dravik/src/lib/table_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dravik::table_memory {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Every buffer starts after a header that says how it was made: the length
// of its own mapping (0 for a malloc block), its size, and how far the
// buffer lies from the start of the block. The header fills the 16 bytes
// just before the buffer.
struct Header {
  std::uint32_t offset;
  std::uint32_t mapped_pages;  // 2 MiB pages; 0 for a malloc block
  std::uint64_t bytes;
};
static_assert(sizeof(Header) == 16);

constexpr std::size_t kMallocOffset = sizeof(Header);
// A mapped buffer starts a cache line into its mapping.
constexpr std::size_t kMappedOffset = 64;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every buffer comes from malloc, where it is watched.
constexpr bool kMap = false;
#else
constexpr bool kMap = true;
#endif

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

void* finish(char* block, std::size_t offset, std::size_t pages, std::size_t bytes) {
  char* p = block + offset;
  *header_of(p) = Header{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(pages),
                         static_cast<std::uint64_t>(bytes)};
  return p;
}

// Mappings given up by release are kept for reuse, a few and up to a bound:
// a table of the size the last call made is then had without a page fault,
// where a fresh mapping would be faulted in and zeroed by the kernel again.
// A kept mapping is advised as lazily freed, so that the kernel takes its
// pages back whenever it needs them, and a reuse writes over what is left.
// Only buffers that need not be zeroed are taken from here.
class KeptMappings {
 public:
  // A kept mapping of exactly `pages` 2 MiB pages, the latest kept first;
  // nullptr when there is none.
  char* take(std::uint32_t pages) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (kept_[i].pages == pages) return remove(i).block;
    }
    return nullptr;
  }
  // Keeps the mapping, giving up the oldest ones kept when over the bounds;
  // false for a mapping too large to keep.
  bool keep(char* block, std::uint32_t pages) noexcept {
    if (pages > kMaxPages) return false;
    ::madvise(block, std::size_t{pages} * kHugePage, MADV_FREE);
    Entry evicted[kSlots];
    std::size_t n_evicted = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (count_ == kSlots || kept_pages_ + pages > kMaxPages) evicted[n_evicted++] = remove(0);
      kept_[count_++] = Entry{block, pages};
      kept_pages_ += pages;
    }
    for (std::size_t i = 0; i < n_evicted; ++i)
      ::munmap(evicted[i].block, std::size_t{evicted[i].pages} * kHugePage);
    return true;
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
  // Takes entry i out of the list, keeping the others in the order kept.
  Entry remove(std::size_t i) {
    const Entry e = kept_[i];
    for (std::size_t t = i + 1; t < count_; ++t) kept_[t - 1] = kept_[t];
    --count_;
    kept_pages_ -= e.pages;
    return e;
  }

  std::mutex mutex_;
  Entry kept_[kSlots];
  std::size_t count_ = 0;
  std::size_t kept_pages_ = 0;
};

KeptMappings* kept_mappings = nullptr;
void lock_kept() { kept_mappings->lock(); }
void unlock_kept() { kept_mappings->unlock(); }

KeptMappings& kept() {
  // Never destroyed: in use until exit. A fork waits for the lock, so that
  // the child's copy is never left locked by a thread the child does not have.
  static KeptMappings* k = [] {
    kept_mappings = new KeptMappings;
    pthread_atfork(&lock_kept, &unlock_kept, &unlock_kept);
    return kept_mappings;
  }();
  return *k;
}

void* map_block(std::size_t bytes, bool zeroed) {
  if (bytes > SIZE_MAX - kMappedOffset - 2 * kHugePage) return nullptr;
  const std::size_t length = (bytes + kMappedOffset + kHugePage - 1) / kHugePage * kHugePage;
  if (length / kHugePage > UINT32_MAX) return nullptr;
  const auto pages = static_cast<std::uint32_t>(length / kHugePage);
  if (!zeroed) {
    if (char* block = kept().take(pages)) return finish(block, kMappedOffset, pages, bytes);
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
  // Advice only: a kernel without huge pages maps small ones.
  ::madvise(block, length, MADV_HUGEPAGE);
  return finish(block, kMappedOffset, length / kHugePage, bytes);
}

}  // namespace

void* allocate(std::size_t bytes, bool zeroed) noexcept {
  if (kMap && bytes >= kMappedBytes) return map_block(bytes, zeroed);
  if (bytes > SIZE_MAX - kMallocOffset) return nullptr;
  void* block = zeroed ? std::calloc(1, bytes + kMallocOffset) : std::malloc(bytes + kMallocOffset);
  if (!block) return nullptr;
  return finish(static_cast<char*>(block), kMallocOffset, 0, bytes);
}

void* reallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return allocate(bytes, false);
  const Header h = *header_of(p);
  if (h.mapped_pages == 0 && !(kMap && bytes >= kMappedBytes)) {
    if (bytes > SIZE_MAX - kMallocOffset) return nullptr;
    void* block = std::realloc(static_cast<char*>(p) - h.offset, bytes + kMallocOffset);
    if (!block) return nullptr;
    return finish(static_cast<char*>(block), kMallocOffset, 0, bytes);
  }
  void* q = allocate(bytes, false);
  if (!q) return nullptr;
  std::memcpy(q, p, h.bytes < bytes ? h.bytes : bytes);
  release(p);
  return q;
}

void discard(void* p, std::size_t offset, std::size_t bytes) noexcept {
  if (!p || header_of(p)->mapped_pages == 0 || bytes == 0) return;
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
  const Header h = *header_of(p);
  char* block = static_cast<char*>(p) - h.offset;
  if (h.mapped_pages == 0) {
    std::free(block);
  } else if (!kept().keep(block, h.mapped_pages)) {
    ::munmap(block, std::size_t{h.mapped_pages} * kHugePage);
  }
}

}  // namespace dravik::table_memory
