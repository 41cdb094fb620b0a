/*
 * Implements the state byte format. StateWriter sends every value through put, which either only
 * counts bytes or copies them into a buffer, so write_state can run the same write code twice,
 * first to size the buffer and then to fill it. StateReader checks every read against the bytes
 * that remain, and checks bools, variant indices, UTF-8 text and array shapes, throwing StateError
 * on the first bad value. The nested record functions build on both classes. The categories record
 * is written in a fixed canonical order when its maps form label encodings, and when read it is
 * checked against the state's column count.
 */
#include "dravik/src/lib/state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>

#include "dravik/src/lib/label.hpp"

namespace dravik {

namespace {

// Containers never reserve more than this ahead of the bytes actually read, so
// that a damaged count cannot make the reader allocate much.
constexpr std::size_t kReserveBytes = 1048576;

// Leads every array record. The reader refuses any other value before it reads any length.
constexpr std::uint8_t kArrayVersion = 1;

[[noreturn]] void fail_eof() { throw StateError("io error: unexpected end of file"); }

// Little-endian: byte 0 is the least significant, so the loop starts at byte 7 and shifts each
// earlier byte in below it. The bytes 01 00 00 00 00 00 00 00 give 1.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The inverse of load_u64: byte i gets bits 8i to 8i+7 of v.
void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The UTF-8 check of the standard library's text type: on failure, the number of
// valid leading bytes and the length of the offending sequence (0 when the input
// ends inside a sequence that was valid so far).
struct Utf8Fault {
  std::size_t valid_up_to;
  // Zero here means the input was cut short, not that a byte is invalid; text() words its message
  // differently for that case.
  std::size_t error_len;
};

// Scans one sequence at a time. The lead byte sets the width and the allowed range of the second
// byte. For "\xE0\x80" the lead E0 sets width 3 and lo 0xA0, so the second byte 0x80 fails and the
// result is {0, 1}. For "a\xC3" the input ends inside the sequence, giving {1, 0}.
std::optional<Utf8Fault> check_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // Lead bytes C0 and C1, and F5 and above, fall to the final branch and fail with length 1.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Checked before the read, so a sequence cut off at the end reports length 0 without reading
      // past n.
      if (i + k >= n) return Utf8Fault{i, 0};
      std::uint8_t c = s[i + k];
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// Whether `dims` describe exactly `count` elements, with the product of the
// non-zero dimensions within a signed 64-bit integer.
bool shape_matches(std::initializer_list<std::uint64_t> dims, std::uint64_t count) {
  // Example: dims {3, 0} match only count 0, and dims {2, 3} match only count 6.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t nonzero = 1;
  bool empty = false;
  for (std::uint64_t d : dims) {
    if (d == 0) {
      empty = true;
      continue;
    }
    // Tests before multiplying, so the product never wraps. A shape whose product exceeds int64
    // max fails even if a wrapped product would equal count.
    if (nonzero > kMax / d) return false;
    nonzero *= d;
  }
  return count == (empty ? 0 : nonzero);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

void StateWriter::put(const void* p, std::size_t k) {
  // In counting mode out_ is null and only n_ advances. A filling writer needs a buffer of at
  // least the counted size, and both runs must make the same calls.
  if (out_ && k) std::memcpy(out_ + n_, p, k);
  n_ += k;
}

void StateWriter::u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  put(b, 4);
}

void StateWriter::u64(std::uint64_t v) {
  std::uint8_t b[8];
  store_u64(b, v);
  put(b, 8);
}

void StateWriter::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

// The byte length followed by the raw bytes, with no terminator. Nothing here checks UTF-8, though
// the reader rejects invalid text.
void StateWriter::text(std::string_view s) {
  u64(s.size());
  put(s.data(), s.size());
}

void StateWriter::f64_seq(std::span<const double> v) {
  u64(v.size());
  for (double x : v) f64(x);
}

void StateWriter::u64_seq(std::span<const std::uint64_t> v) {
  u64(v.size());
  for (std::uint64_t x : v) u64(x);
}

// The length and then f64_seq's own count, so the element count appears twice. array1() on the
// reader expects exactly this and requires the two to be equal.
void StateWriter::array1(std::span<const double> v) {
  u8(kArrayVersion);
  u64(v.size());
  f64_seq(v);
}

// Rows, cols and count are written before the elements, matching array2() on the reader. The
// element loop runs over i and then j, so the output is row-major whatever the view's layout.
void StateWriter::array2(const MatrixView& m) {
  u8(kArrayVersion);
  u64(m.rows);
  u64(m.cols);
  u64(m.size());
  if (!out_) {
    // Counting mode adds the eight bytes per element that the f64 calls would have added, without
    // visiting the elements.
    n_ += m.size() * 8;
    return;
  }
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) f64(m(i, j));
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

const std::uint8_t* StateReader::take(std::size_t k) {
  // Compares k with the bytes that remain instead of computing pos_ + k, which cannot overflow
  // because pos_ never passes the size.
  if (k > bytes_.size() - pos_) fail_eof();
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += k;
  return p;
}

std::uint8_t StateReader::u8() { return *take(1); }

// A short or different input returns false and leaves the position unchanged, without throwing.
bool StateReader::skip_tag(std::string_view tag) {
  if (tag.size() > bytes_.size() - pos_) return false;
  if (std::memcmp(bytes_.data() + pos_, tag.data(), tag.size()) != 0) return false;
  pos_ += tag.size();
  return true;
}

bool StateReader::boolean() {
  std::uint8_t b = u8();
  if (b > 1)
    throw StateError("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
  return b == 1;
}

// The presence byte of an optional value, read like boolean but with its own error text.
bool StateReader::tag() {
  std::uint8_t b = u8();
  if (b > 1) throw StateError("tag for enum is not valid, found " + std::to_string(b));
  return b == 1;
}

std::uint32_t StateReader::u32() {
  const std::uint8_t* p = take(4);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t StateReader::u64() { return load_u64(take(8)); }

double StateReader::f64() { return std::bit_cast<double>(u64()); }

std::string StateReader::text() {
  std::uint64_t n = u64();
  // A length beyond the remaining input fails here, before take, with the bare "io error: " text.
  // This also makes the cast to size_t below exact.
  if (n > bytes_.size() - pos_) throw StateError("io error: ");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  if (auto fault = check_utf8(p, static_cast<std::size_t>(n))) {
    std::string detail =
        fault->error_len
            ? "invalid utf-8 sequence of " + std::to_string(fault->error_len) +
                  " bytes from index " + std::to_string(fault->valid_up_to)
            : "incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to);
    throw StateError("string is not valid utf8: " + detail);
  }
  // Built only after the check, so the returned string is always valid UTF-8.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// A u32 index that must lie below `variants`. With `variants` 1, every index but 0 throws.
std::uint32_t StateReader::variant(std::uint32_t variants) {
  std::uint32_t idx = u32();
  if (idx >= variants)
    throw StateError("invalid value: integer `" + std::to_string(idx) +
                     "`, expected variant index 0 <= i < " + std::to_string(variants));
  return idx;
}

std::uint64_t StateReader::count() { return u64(); }

// Example: for 8-byte elements the cap is 131072, so a count of 10 reserves 10 and a count of 2^40
// reserves 131072. An element size of 0 is treated as 1.
std::size_t StateReader::reserve_for(std::uint64_t count, std::size_t element_size) {
  std::size_t cap = kReserveBytes / (element_size ? element_size : 1);
  return count < cap ? static_cast<std::size_t>(count) : cap;
}

// Fixed-width elements are read in one block; a count larger than the rest of
// the input fails before anything is allocated, where reading element by
// element would also fail.
std::vector<double> StateReader::f64_seq() {
  std::uint64_t n = count();
  // Dividing the remaining bytes by 8 avoids overflowing n * 8.
  if (n > (bytes_.size() - pos_) / 8) fail_eof();
  std::vector<double> out(static_cast<std::size_t>(n));
  const std::uint8_t* p = take(out.size() * 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<double>(load_u64(p + i * 8));
  return out;
}

std::vector<std::uint64_t> StateReader::u64_seq() {
  std::uint64_t n = count();
  if (n > (bytes_.size() - pos_) / 8) fail_eof();
  std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
  const std::uint8_t* p = take(out.size() * 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_u64(p + i * 8);
  return out;
}

// The length read before the sequence must equal the sequence's own count. Length 0 with an empty
// sequence is accepted.
std::vector<double> StateReader::array1() {
  std::uint8_t version = u8();
  if (version != kArrayVersion)
    throw StateError("unknown array version: " + std::to_string(version));
  std::uint64_t len = u64();
  std::vector<double> data = f64_seq();
  if (!shape_matches({len}, data.size())) throw StateError("data and dimension must match in size");
  return data;
}

// Rows times cols must equal the element count. A zero dimension requires no elements, so 0 x 5
// reads an empty matrix.
Matrix StateReader::array2() {
  std::uint8_t version = u8();
  if (version != kArrayVersion)
    throw StateError("unknown array version: " + std::to_string(version));
  std::uint64_t rows = u64();
  std::uint64_t cols = u64();
  auto data = std::make_shared<std::vector<double>>(f64_seq());
  if (!shape_matches({rows, cols}, data->size()))
    throw StateError("data and dimension must match in size");
  // The pointer is taken before the shared_ptr moves into the matrix. Moving the shared_ptr leaves
  // the vector in place, so the pointer stays valid for as long as the matrix keeps its owner.
  double* p = data->data();
  return Matrix::adopt(p, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                       Layout::RowMajor, std::move(data));
}

// ---------------------------------------------------------------------------
// Nested records
// ---------------------------------------------------------------------------

void write_string_encoding(StateWriter& w, const std::optional<StringEncoding>& e) {
  // A presence tag, then the variant index as a u32. The reader accepts only index 0.
  w.tag(e.has_value());
  if (e) w.u32(static_cast<std::uint32_t>(*e));
}

std::optional<StringEncoding> read_string_encoding(StateReader& r) {
  if (!r.tag()) return std::nullopt;
  return static_cast<StringEncoding>(r.variant(1));
}

// The layout is the tag, encoded_cols, then string_to_code (column, entry count, and each text
// with its optional code), then code_to_string (column, entry count, and each code with its text).
// Entries appear in map iteration order.
void write_encoding_info(StateWriter& w, const std::optional<EncodingInfo>& info) {
  w.tag(info.has_value());
  if (!info) return;
  w.u64_seq(info->encoded_cols);
  w.u64(info->string_to_code.size());
  for (const auto& [col, texts] : info->string_to_code) {
    w.u64(col);
    w.u64(texts.size());
    for (const auto& [text, code] : texts) {
      w.text(text);
      w.tag(code.has_value());
      if (code) w.u64(*code);
    }
  }
  w.u64(info->code_to_string.size());
  for (const auto& [col, codes] : info->code_to_string) {
    w.u64(col);
    w.u64(codes.size());
    for (const auto& [code, text] : codes) {
      w.u64(code);
      w.text(text);
    }
  }
}

std::optional<EncodingInfo> read_encoding_info(StateReader& r) {
  if (!r.tag()) return std::nullopt;
  EncodingInfo info;
  info.encoded_cols = r.u64_seq();

  // A key met twice keeps its later value, in the outer and the inner maps.
  for (std::uint64_t n = r.count(); n; --n) {
    std::uint64_t col = r.u64();
    std::uint64_t m = r.count();
    TextToCode texts;
    // Only the inner maps reserve, and reserve_for caps them, so a damaged count cannot force a
    // large allocation before entries are read.
    texts.reserve(StateReader::reserve_for(m, sizeof(TextToCode::value_type)));
    for (; m; --m) {
      std::string text = r.text();
      std::optional<std::uint64_t> code;
      if (r.tag()) code = r.u64();
      texts.insert_or_assign(std::move(text), code);
    }
    info.string_to_code.insert_or_assign(col, std::move(texts));
  }
  for (std::uint64_t n = r.count(); n; --n) {
    std::uint64_t col = r.u64();
    std::uint64_t m = r.count();
    CodeToText codes;
    codes.reserve(StateReader::reserve_for(m, sizeof(CodeToText::value_type)));
    for (; m; --m) {
      std::uint64_t code = r.u64();
      codes.insert_or_assign(code, r.text());
    }
    info.code_to_string.insert_or_assign(col, std::move(codes));
  }
  return info;
}

namespace {

[[noreturn]] void bad_categories(const std::string& why) {
  throw StateError("invalid fitted categories: " + why);
}

// Whether one column's maps are a label encoding: the k coded texts carry the
// codes 0 to k - 1, once each, no missing marker is coded, and the code map is
// their inverse.
bool is_label_encoding(const TextToCode& to_code, const CodeToText& to_text) {
  // Example: if next_code gives 2, then to_code {a:0, b:1, NA:none} with to_text {0:a, 1:b}
  // passes. Adding c:2 fails, because 2 >= k.
  const std::uint64_t k = next_code(to_code);
  if (to_text.size() != k) return false;
  // Entries without a code are skipped, so markers may appear only uncoded. Each coded text must
  // map back to itself, which rules out two texts sharing one code.
  for (const auto& [text, code] : to_code) {
    if (!code) continue;
    if (*code >= k || is_missing_marker(text)) return false;
    auto it = to_text.find(*code);
    if (it == to_text.end() || it->second != text) return false;
  }
  return true;
}

}  // namespace

void write_categories(StateWriter& w, const EncodingInfo& info) {
  // The tag's eight raw bytes, with no length prefix, so read_categories can recognise it with
  // skip_tag.
  for (char c : kCategoriesTag) w.u8(static_cast<std::uint8_t>(c));
  // The entries are written in code order, the uncoded markers last in byte
  // order, so that equal categories give equal bytes whatever the history of
  // the maps. A record that is no label encoding (none is kept) is written
  // in map order.
  bool ordered = true;
  // The check must hold for every column, including a matching code map of the same overall size.
  // A single failure sends the whole record to write_encoding_info.
  for (const auto& [col, to_code] : info.string_to_code) {
    auto to_text = info.code_to_string.find(col);
    ordered = ordered && to_text != info.code_to_string.end() &&
              is_label_encoding(to_code, to_text->second) &&
              info.code_to_string.size() == info.string_to_code.size();
  }
  if (!ordered) {
    write_encoding_info(w, info);
    return;
  }
  w.tag(true);
  w.u64_seq(info.encoded_cols);
  w.u64(info.string_to_code.size());
  for (const auto& [col, to_code] : info.string_to_code) {
    const CodeToText& to_text = info.code_to_string.at(col);
    w.u64(col);
    w.u64(to_code.size());
    // Once ordered holds, codes 0 to size - 1 are present in to_text, so at() finds each of them.
    for (std::uint64_t c = 0; c < to_text.size(); ++c) {
      w.text(to_text.at(c));
      w.tag(true);
      w.u64(c);
    }
    std::vector<std::string_view> markers;
    for (const auto& [text, code] : to_code)
      if (!code) markers.push_back(text);
    // string_view comparison, which gives a fixed order for equal marker sets.
    std::sort(markers.begin(), markers.end());
    for (std::string_view m : markers) {
      w.text(m);
      w.tag(false);
    }
  }
  w.u64(info.code_to_string.size());
  for (const auto& [col, to_text] : info.code_to_string) {
    w.u64(col);
    w.u64(to_text.size());
    for (std::uint64_t c = 0; c < to_text.size(); ++c) {
      w.u64(c);
      w.text(to_text.at(c));
    }
  }
}

// Without the tag, nothing is consumed. A tag followed by an absent record returns that absence
// unchanged.
std::optional<EncodingInfo> read_categories(StateReader& r, std::size_t columns) {
  if (!r.skip_tag(kCategoriesTag)) return std::nullopt;
  std::optional<EncodingInfo> info = read_encoding_info(r);
  if (!info) return info;
  const auto& cols = info->encoded_cols;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] >= columns)
      bad_categories("column " + std::to_string(cols[i]) + " is not a column of the state");
    // Columns must be strictly increasing: {2, 1} and {1, 1} are both rejected.
    if (i && cols[i] <= cols[i - 1]) bad_categories("columns out of order");
  }
  // Equal sizes plus a lookup of each column show that the maps cover exactly the encoded columns.
  if (info->string_to_code.size() != cols.size() || info->code_to_string.size() != cols.size())
    bad_categories("maps of other columns than the encoded ones");
  for (std::uint64_t col : cols) {
    auto to_code = info->string_to_code.find(col);
    auto to_text = info->code_to_string.find(col);
    if (to_code == info->string_to_code.end() || to_text == info->code_to_string.end())
      bad_categories("maps of other columns than the encoded ones");
    if (!is_label_encoding(to_code->second, to_text->second))
      bad_categories("column " + std::to_string(col) + " is not a label encoding");
  }
  // An empty column list reads as no categories at all.
  if (cols.empty()) info.reset();  // as a fit without text columns keeps none
  return info;
}

}  // namespace dravik
