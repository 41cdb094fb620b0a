// The byte layout of every pickled state: little-endian fixed-width numbers,
// 64-bit lengths and counts, no header, no version, no padding. A record's
// state is its fields in declaration order.
//
// Writing is done twice with the same code: once with a counting writer to
// learn the exact size, then into one buffer of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"

namespace dravik {

// A state reader's failure. what() is the reader's text, which the caller puts
// behind its own "failed to unpickle {}: " prefix.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateWriter {
 public:
  // With no buffer the writer only counts.
  StateWriter() = default;
  explicit StateWriter(std::uint8_t* buffer) : out_(buffer) {}

  void u8(std::uint8_t v) { put(&v, 1); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void tag(bool present) { u8(present ? 1 : 0); }
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v);
  void text(std::string_view s);
  // Sequence of 64-bit floats: count, then the elements.
  void f64_seq(std::span<const double> v);
  void u64_seq(std::span<const std::uint64_t> v);
  // One-dimensional array: version 1, length, element count, elements.
  void array1(std::span<const double> v);
  // Two-dimensional array: version 1, rows, cols, element count, elements in
  // row-major order whatever the view's layout.
  void array2(const MatrixView& m);

  std::size_t written() const { return n_; }

 private:
  void put(const void* p, std::size_t k);

  std::uint8_t* out_ = nullptr;
  std::size_t n_ = 0;
};

class StateReader {
 public:
  explicit StateReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The reader only borrows its bytes.
  explicit StateReader(std::vector<std::uint8_t>&&) = delete;

  std::uint8_t u8();
  bool boolean();  // "invalid u8 while decoding bool, expected 0 or 1, found {}"
  bool tag();      // "tag for enum is not valid, found {}"
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64();
  std::string text();
  // Variant index of an enumeration with `variants` variants:
  // "invalid value: integer `{}`, expected variant index 0 <= i < {}".
  std::uint32_t variant(std::uint32_t variants);
  // A sequence's or map's count, with how many elements to reserve ahead for
  // elements of `element_size` bytes: at most what fits in 1 MiB.
  std::uint64_t count();
  static std::size_t reserve_for(std::uint64_t count, std::size_t element_size);
  std::vector<double> f64_seq();
  std::vector<std::uint64_t> u64_seq();
  // A sequence of any other kind of element, each read by `read_one()`.
  template <class T, class ReadOne>
  std::vector<T> seq(ReadOne&& read_one) {
    std::uint64_t n = count();
    std::vector<T> out;
    out.reserve(reserve_for(n, sizeof(T)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_one());
    return out;
  }
  std::vector<double> array1();
  Matrix array2();  // row-major

  std::size_t position() const { return pos_; }
  // Whether the bytes at the position are `tag`; if so the reader passes them.
  bool skip_tag(std::string_view tag);

 private:
  const std::uint8_t* take(std::size_t k);  // "io error: unexpected end of file"

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Nested records of the conversion layer.
void write_string_encoding(StateWriter& w, const std::optional<StringEncoding>& e);
std::optional<StringEncoding> read_string_encoding(StateReader& r);
void write_encoding_info(StateWriter& w, const std::optional<EncodingInfo>& info);
std::optional<EncodingInfo> read_encoding_info(StateReader& r);

// The categories a fitted imputer keeps, after the last field of its state:
// the tag, then the optional EncodingInfo as an Encoder's state holds it.
// Readers that know only the record's fields ignore it as trailing bytes.
inline constexpr std::string_view kCategoriesTag{"TSMOCATS", 8};
void write_categories(StateWriter& w, const EncodingInfo& info);
// Nothing when the bytes at the position are not the tag (older states, or
// other trailing bytes, are read as before). After the tag, the record must
// parse and be a label encoding of columns below `columns`: each column's
// codes 0 to k - 1 once each, its code-to-text map their inverse.
std::optional<EncodingInfo> read_categories(StateReader& r, std::size_t columns);

// Runs `write(StateWriter&)` once to size the state and once to fill `alloc(size)`,
// which returns the buffer to fill (for instance the inside of a new bytes object).
template <class Write, class Alloc>
auto write_state(Write&& write, Alloc&& alloc) {
  StateWriter counter;
  write(counter);
  auto result = alloc(counter.written());
  StateWriter filler(result.second);
  write(filler);
  return result.first;
}

}  // namespace dravik
