// Storage for the buffers of whole tables: conversion matrices, results and
// the NumPy arrays of a result.
//
// A fresh buffer of tens of megabytes costs more in page faults than in the
// work that fills it: the kernel maps it one 4 KiB page at a time, and when
// every thread of the pool writes its own rows, they queue on the process's
// page-table lock. A buffer of at least kMappedBytes is therefore mapped on
// its own, aligned to 2 MiB and advised for transparent huge pages, so that
// it is mapped in a few hundred faults instead of a few hundred thousand;
// where the kernel has no huge page to give, it maps small pages as it
// would anyway. The cells start at the mapping's first byte, so a buffer
// takes the huge pages its size needs and no more. Smaller buffers come
// from malloc. Either kind is zeroed on request; a mapped one is zero from
// the kernel, without a pass over it.
//
// A released mapping is kept for reuse (at most 8 of them, 512 MiB in all,
// the oldest given up first), advised as lazily freed so that the kernel
// reclaims its pages whenever it needs memory: calls that make tables of
// the same size again, as repeated fits and transforms do, then write into
// pages already mapped. A zeroed buffer is always a fresh mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace dravik::table_memory {

inline constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

// A buffer of `bytes` (zeroed when asked), aligned to 16 bytes, or nullptr
// when the memory cannot be had. Thread-safe, like malloc.
void* allocate(std::size_t bytes, bool zeroed) noexcept;
// A buffer of `bytes` holding the first min(old, bytes) bytes of `p`, which
// is released; nullptr (with `p` left as it was) on failure. `p` may be null.
void* reallocate(void* p, std::size_t bytes) noexcept;
// Releases a buffer of allocate or reallocate; null is ignored.
void release(void* p) noexcept;

// Gives the whole 2 MiB pages of bytes [offset, offset + bytes) of a mapped
// buffer back to the system; they read as zeros from then on. Nothing for a
// malloc buffer. For cells that will never be read again.
void discard(void* p, std::size_t offset, std::size_t bytes) noexcept;

// An owned array of n uninitialised cells of a trivial type in table memory.
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Buffer(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(allocate(n * sizeof(T), false));
    if (!data_) throw std::bad_alloc();
  }
  ~Buffer() { release(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
};

}  // namespace dravik::table_memory
