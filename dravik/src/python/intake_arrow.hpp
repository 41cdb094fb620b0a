// Arrow string columns read through the Arrow C data interface, with no
// dependency on any Arrow library: the structs below are the interface's
// stable ABI, and a producer hands them over in PyCapsules
// (`__arrow_c_stream__`). Only `string` and `large_string` arrays are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

  // The first row that is not null; nullopt when every row is null.
  std::optional<std::size_t> first_present() const;

  // The texts of rows [lo, hi) into out[0 .. hi - lo): the string of a
  // present row, `before` for a null before row `first` (the first present
  // one) and `after` for a null after it. Safe to call from several threads.
  void texts(std::size_t lo, std::size_t hi, std::string_view* out, std::size_t first,
             std::string_view before, std::string_view after) const;

  // The strings of every row, all present (categories): false if one is null.
  bool all_texts(std::vector<std::string_view>& out) const {
    for (const Chunk& c : chunks_) {
      for (std::size_t k = 0; k < static_cast<std::size_t>(c.array.length); ++k) {
        if (!valid(c.array, k)) return false;
        out.push_back(text(c, k));
      }
    }
    return true;
  }

 private:
  struct Chunk {
    ArrowArray array{};
    bool large = false;  // 64-bit offsets
  };
  void release_all();

  // Row k of a chunk (counted from the chunk's own offset).
  static bool valid(const ArrowArray& a, std::size_t k) {
    const auto* validity = static_cast<const std::uint8_t*>(a.buffers[0]);
    if (!validity || a.null_count == 0) return true;
    const std::size_t bit = static_cast<std::size_t>(a.offset) + k;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
  static std::string_view text(const Chunk& c, std::size_t k) {
    const ArrowArray& a = c.array;
    const std::size_t i = static_cast<std::size_t>(a.offset) + k;
    std::int64_t lo, hi;
    if (c.large) {
      const auto* o = static_cast<const std::int64_t*>(a.buffers[1]);
      lo = o[i];
      hi = o[i + 1];
    } else {
      const auto* o = static_cast<const std::int32_t*>(a.buffers[1]);
      lo = o[i];
      hi = o[i + 1];
    }
    return {static_cast<const char*>(a.buffers[2]) + lo, static_cast<std::size_t>(hi - lo)};
  }

  std::vector<Chunk> chunks_;
  std::vector<std::size_t> starts_;  // the first row of each chunk
};

}  // namespace dravik::intake
