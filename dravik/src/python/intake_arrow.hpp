// Arrow string columns read through the Arrow C data interface, with no
// dependency on any Arrow library: the structs below are the interface's
// stable ABI, and a producer hands them over in PyCapsules
// (`__arrow_c_stream__`). Only `string` and `large_string` arrays are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dravik/src/python/py.hpp"

namespace dravik::intake {

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// The chunks of one string column, owned (released when it goes). The texts
// are views into the chunks' buffers, valid while the column lives; the
// buffers are immutable, so no Python code can change them.
class ArrowStrings {
 public:
  ArrowStrings() = default;
  ArrowStrings(ArrowStrings&& o) noexcept;
  ArrowStrings& operator=(ArrowStrings&& o) noexcept;
  ~ArrowStrings();

  // Reads `obj.__arrow_c_stream__()`. False, with no Python error pending,
  // when the stream is not one of `rows` valid UTF-8 strings in all (another
  // type, a broken layout, a producer error); KeyboardInterrupt and the like
  // raise PyError.
  bool read(PyObject* obj, std::size_t rows);

  // Calls f(i, text) for each present row i and g(i) for each null, in order.
  template <class F, class G>
  void for_each(F&& f, G&& g) const;

 private:
  struct Chunk {
    ArrowArray array{};
    bool large = false;  // 64-bit offsets
  };
  void release_all();

  std::vector<Chunk> chunks_;
};

template <class F, class G>
void ArrowStrings::for_each(F&& f, G&& g) const {
  std::size_t row = 0;
  for (const Chunk& c : chunks_) {
    const ArrowArray& a = c.array;
    const auto* validity = static_cast<const std::uint8_t*>(a.buffers[0]);
    const char* data = static_cast<const char*>(a.buffers[2]);
    const std::size_t off = static_cast<std::size_t>(a.offset);
    const std::size_t n = static_cast<std::size_t>(a.length);
    for (std::size_t k = 0; k < n; ++k, ++row) {
      const std::size_t bit = off + k;
      if (validity && a.null_count != 0 && !((validity[bit >> 3] >> (bit & 7)) & 1)) {
        g(row);
        continue;
      }
      std::int64_t lo, hi;
      if (c.large) {
        const auto* o = static_cast<const std::int64_t*>(a.buffers[1]);
        lo = o[bit];
        hi = o[bit + 1];
      } else {
        const auto* o = static_cast<const std::int32_t*>(a.buffers[1]);
        lo = o[bit];
        hi = o[bit + 1];
      }
      f(row, std::string_view(data + lo, static_cast<std::size_t>(hi - lo)));
    }
  }
}

}  // namespace dravik::intake
