/*
 * Reads Arrow string columns handed over through the C stream interface, and finds which DataFrame
 * columns hold an Arrow dtype. read moves the stream out of its capsule, accepts only a plain utf8
 * or large_utf8 schema, and pulls chunks until the end marker. Each chunk has its layout and bytes
 * checked, the bytes over parallel row ranges, and the row total must equal `rows`; any failure
 * releases every chunk taken. The kept chunks stay owned until release_all, and first_present,
 * texts and all_texts read views into their buffers.
 */
#include "dravik/src/python/intake_arrow.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "dravik/src/lib/pool.hpp"
#include "dravik/src/python/intake_detail.hpp"

namespace dravik::intake {
namespace {

// Whether bytes [p, end) are UTF-8 as Python would decode it: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    // Fast path: when none of eight bytes has its high bit set they are all ASCII and are skipped
    // together.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!(w & 0x8080808080808080ull)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // E0 needs a second byte of A0..BF to rule out overlong three-byte forms; ED is capped at 9F
      // so that surrogates D800..DFFF are rejected.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      // F0 needs 90 or more to rule out overlong four-byte forms; F4 is capped at 8F so nothing
      // above U+10FFFF passes.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Rejects C0, C1 (overlong two-byte), a stray continuation byte as lead, and F5 and above.
      return false;
    }
    // A sequence cut off by the end of the range.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

// Strings [lo, hi) of a chunk: offsets that never go back, and bytes that are
// UTF-8 with no string starting inside a character (which would split it
// with the string before).
template <class Offset>
bool valid_range(const Offset* offsets, const unsigned char* data, std::size_t lo, std::size_t hi) {
  for (std::size_t k = lo; k < hi; ++k) {
    if (offsets[k + 1] < offsets[k]) return false;
    // A non-empty string whose first byte is 10xxxxxx starts inside a character.
    if (offsets[k + 1] > offsets[k] && (data[offsets[k]] & 0xC0) == 0x80) return false;
  }
  // The whole span is checked once rather than string by string; together with the start check
  // above, each string boundary falls between characters.
  return offsets[hi] == offsets[lo] || valid_utf8(data + offsets[lo], data + offsets[hi]);
}

template <class Offset>
bool valid_strings(const ArrowArray& a) {
  const std::size_t n = static_cast<std::size_t>(a.length);
  if (n == 0) return true;
  const auto* offsets = static_cast<const Offset*>(a.buffers[1]);
  const auto* data = static_cast<const unsigned char*>(a.buffers[2]);
  if (!offsets) return false;
  const std::size_t off = static_cast<std::size_t>(a.offset);
  const Offset first = offsets[off], last = offsets[off + n];
  // Negative or backward offsets fail; a missing data buffer is accepted only when every string is
  // empty.
  if (first < 0 || last < first || (!data && last != first)) return false;
  std::atomic<bool> ok{true};
  // Ranges cover absolute positions off..off+n, because the offsets buffer is indexed from the
  // array's own offset.
  pool::for_each_range(off, off + n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    // Once a range has failed, ranges that start later skip their check.
    if (ok.load(std::memory_order_relaxed) && !valid_range(offsets, data, lo, hi)) {
      ok.store(false, std::memory_order_relaxed);
    }
  });
  return ok.load();
}

// An owned C stream, released when it goes.
struct Stream {
  ArrowArrayStream s{};
  ~Stream() {
    if (s.release) s.release(&s);
  }
};

}  // namespace

// Read through `dtypes`, one entry per column by position (so duplicate
// labels are told apart). Nothing but type checks runs once the array is
// held, so the entries are borrowed for the loop.
void ArrowBackedColumns::look() {
  // Set before the early returns, so a failed lookup leaves the flags as they were.
  looked_ = true;
  if (!frame_ || arrow_.empty()) return;
  Ref arrow_dtype = pandas_attr("ArrowDtype");
  if (!arrow_dtype || !PyType_Check(arrow_dtype.get())) return;
  Ref dtypes = Ref::steal_or_null(PyObject_GetAttrString(frame_, "dtypes"));
  Ref values = dtypes ? Ref::steal_or_null(PyObject_GetAttrString(dtypes.get(), "values")) : Ref{};
  if (!values) {
    drop_lookup_error();
    return;
  }
  // Only an exact one-dimensional object ndarray with one entry per column is read.
  if (!PyArray_CheckExact(values.get())) return;
  auto* arr = reinterpret_cast<PyArrayObject*>(values.get());
  if (PyArray_NDIM(arr) != 1 || PyArray_DESCR(arr)->type_num != NPY_OBJECT ||
      static_cast<std::size_t>(PyArray_DIM(arr, 0)) != arrow_.size()) {
    return;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(arrow_dtype.get());
  for (std::size_t j = 0; j < arrow_.size(); ++j) {
    PyObject* d;
    // The object pointer is copied from offset j * stride, since the stride need not equal the
    // pointer size.
    std::memcpy(&d,
                static_cast<const char*>(PyArray_DATA(arr)) +
                    static_cast<npy_intp>(j) * PyArray_STRIDE(arr, 0),
                sizeof(d));
    arrow_[j] = d && PyType_IsSubtype(Py_TYPE(d), type);
  }
}

ArrowStrings::ArrowStrings(ArrowStrings&& o) noexcept
    : chunks_(std::move(o.chunks_)), starts_(std::move(o.starts_)) {
  // Clearing the source keeps its destructor from releasing the same chunks again.
  o.chunks_.clear();
  o.starts_.clear();
}

ArrowStrings& ArrowStrings::operator=(ArrowStrings&& o) noexcept {
  if (this != &o) {
    // The chunks held here are released before the other's are taken over.
    release_all();
    chunks_ = std::move(o.chunks_);
    starts_ = std::move(o.starts_);
    o.chunks_.clear();
    o.starts_.clear();
  }
  return *this;
}

ArrowStrings::~ArrowStrings() { release_all(); }

void ArrowStrings::release_all() {
  for (Chunk& c : chunks_) {
    if (c.array.release) c.array.release(&c.array);
  }
  chunks_.clear();
  starts_.clear();
}

std::optional<std::size_t> ArrowStrings::first_present() const {
  std::size_t first = 0;
  for (const Chunk& c : chunks_) {
    const std::size_t n = static_cast<std::size_t>(c.array.length);
    // With chunks of 3 and 4 rows and the first non-null at row 1 of the second chunk, the result
    // is 3 + 1 = 4.
    for (std::size_t k = 0; k < n; ++k)
      if (valid(c.array, k)) return first + k;
    first += n;
  }
  return std::nullopt;
}

void ArrowStrings::texts(std::size_t lo, std::size_t hi, std::string_view* out, std::size_t first,
                         std::string_view before, std::string_view after) const {
  // The chunk of row lo, then on through the chunks.
  std::size_t c = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), lo) -
                                           starts_.begin() - 1);
  // upper_bound - 1 gives the last chunk starting at or before lo: with starts {0, 3, 7} and lo =
  // 5 that is chunk 1.
  for (std::size_t row = lo; row < hi; ++c) {
    const Chunk& chunk = chunks_[c];
    const std::size_t start = starts_[c];
    const std::size_t end = std::min(hi, start + static_cast<std::size_t>(chunk.array.length));
    for (; row < end; ++row) {
      const std::size_t k = row - start;
      *out++ = valid(chunk.array, k) ? text(chunk, k) : row < first ? before : after;
    }
  }
}

bool ArrowStrings::read(PyObject* obj, std::size_t rows) {
  release_all();
  Ref capsule = Ref::steal_or_null(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
  if (!capsule) {
    drop_lookup_error();
    return false;
  }
  if (!PyCapsule_IsValid(capsule.get(), "arrow_array_stream")) return false;
  auto* source =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (!source || !source->release) return false;
  // Moved out of the capsule, whose destructor then has nothing to release.
  Stream stream;
  // Clearing the capsule's release pointer leaves Stream as the only owner, releasing it on every
  // return path.
  stream.s = *source;
  source->release = nullptr;

  ArrowSchema schema{};
  if (stream.s.get_schema(&stream.s, &schema) != 0 || !schema.release) return false;
  const bool utf8 = schema.format && std::strcmp(schema.format, "u") == 0;
  const bool large_utf8 = schema.format && std::strcmp(schema.format, "U") == 0;
  const bool plain = schema.n_children == 0 && !schema.dictionary;
  // The schema is released once its format is read, before it is judged.
  schema.release(&schema);
  if (!(utf8 || large_utf8) || !plain) return false;

  std::size_t total = 0;
  for (;;) {
    Chunk c;
    c.large = large_utf8;
    if (stream.s.get_next(&stream.s, &c.array) != 0) {
      release_all();
      return false;
    }
    // A null release marks the end of the stream.
    if (!c.array.release) break;  // the end of the stream
    // Pushed before validation so that release_all frees it if the checks fail.
    chunks_.push_back(c);
    starts_.push_back(total);
    const ArrowArray& a = chunks_.back().array;
    const bool layout = a.length >= 0 && a.offset >= 0 && a.n_buffers == 3 && a.n_children == 0 &&
                        !a.dictionary && a.buffers;
    if (!layout ||
        !(large_utf8 ? valid_strings<std::int64_t>(a) : valid_strings<std::int32_t>(a)) ||
        (a.null_count != 0 && a.length > 0 && !a.buffers[0] && a.null_count != -1)) {
      release_all();
      return false;
    }
    total += static_cast<std::size_t>(a.length);
  }
  // The stream must hold exactly as many rows as the caller expects.
  if (total != rows) {
    release_all();
    return false;
  }
  return true;
}

}  // namespace dravik::intake
