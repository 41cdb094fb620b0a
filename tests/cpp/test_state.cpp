/*
 * Tests the binary state codec by exact bytes and exact failure texts. StateWriter runs in two
 * passes: a counting pass whose written() sizes the buffer, then a filling pass into it.
 * StateReader decodes the same layout: little-endian fixed-width values, length-prefixed texts and
 * sequences, versioned arrays, optional records and the tagged categories record. Raw builds
 * reader input by hand, independently of the writer, so a layout checked against Raw is not just
 * the writer agreeing with itself. failure() turns a read into the StateError text it throws. This
 * lets malformed, truncated and oversized inputs each be pinned to one message.
 */
#include "dravik/src/lib/state.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace dravik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds reader input by hand, independently of StateWriter.
struct Raw {
  // The bytes built so far; each builder method appends and returns *this so calls chain, and
  // tests take .b at the end.
  Bytes b;
  Raw& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Raw& u32(std::uint32_t v) {
    // Least significant byte first: shifting by 8 * i for i = 0..3 turns 0x01020304 into 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Writes the raw IEEE bit pattern, so -0.0, infinities and a NaN's payload bits come out exactly
  // as stored rather than through any numeric conversion.
  Raw& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  // A u64 byte count followed by the bytes themselves, with no terminator: "ab" becomes 02, seven
  // zero bytes, 61 62.
  Raw& text(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// Runs a write callback through write_state, handing it a buffer of the size it asks for.
template <class Write>
Bytes write_bytes(Write&& write) {
  Bytes out;
  write_state(std::forward<Write>(write), [&](std::size_t n) {
    // Prefilling with 0xAA makes any byte the filling pass leaves unwritten visible in a byte
    // comparison, instead of reading as a plausible zero.
    out.assign(n, 0xAA);
    return std::pair<Bytes*, std::uint8_t*>{&out, out.data()};
  });
  return out;
}

// Returns the what() text of the StateError the read throws, or "<no failure>" when it finishes,
// so an expected failure that does not happen shows up as a mismatch. Other exception types are
// not caught.
std::string failure(const Bytes& bytes, const std::function<void(StateReader&)>& read) {
  StateReader r(bytes);
  try {
    read(r);
  } catch (const StateError& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(StateWriter, SizingPassCountsExactlyWhatTheFillingPassWrites) {
  auto write = [](StateWriter& w) {
    w.u8(7);
    w.text("héllo");
    w.f64_seq(std::vector<double>{1.0, 2.0});
    Matrix m = Matrix::filled(3, 2, 0.5, Layout::ColMajor);
    w.array2(m.view());
  };
  // A writer built without a buffer only counts; written() is then the number of bytes a filling
  // pass has to produce.
  StateWriter counter;
  write(counter);
  Bytes out = write_bytes(write);
  EXPECT_EQ(out.size(), counter.written());
  // Tallied field by field: the u8 is 1; "héllo" takes 8 for its length plus 6 bytes, since é is
  // two UTF-8 bytes; the sequence takes an 8-byte count plus two 8-byte doubles; the 3x2 array
  // takes a version byte, 24 for rows, cols and count, and 48 for six doubles.
  EXPECT_EQ(out.size(), 1u + 8 + 6 + 8 + 16 + 1 + 24 + 48);
}

TEST(StateCodec, FixedWidthValuesAreLittleEndianAndFloatsKeepTheirBits) {
  // A quiet NaN carrying a payload in its low bits, used to check that reading returns the same
  // bits and not some canonical NaN.
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8000000001234});
  Bytes out = write_bytes([&](StateWriter& w) {
    w.u32(0x01020304);
    // Two's complement: -2 as 32 bits is FFFFFFFE, so it is written FE FF FF FF.
    w.i32(-2);
    w.u64(0x0102030405060708);
    w.i64(-1);
    w.f64(1.0);
    // Negative zero is the sign bit alone, 0x8000000000000000, which the expected bytes spell out.
    w.f64(-0.0);
    w.f64(nan_payload);
    w.f64(-std::numeric_limits<double>::infinity());
    w.boolean(true);
  });
  // One line per field of the encoding.
  // clang-format off
  Bytes expected = Raw{}
                       .u8(4).u8(3).u8(2).u8(1)
                       .u8(0xFE).u8(0xFF).u8(0xFF).u8(0xFF)
                       .u8(8).u8(7).u8(6).u8(5).u8(4).u8(3).u8(2).u8(1)
                       .u64(~std::uint64_t{0})
                       .u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0xF0).u8(0x3F)
                       .u64(0x8000000000000000)
                       .u64(0x7FF8000000001234)
                       .u64(0xFFF0000000000000)
                       .u8(1)
                       .b;
  // clang-format on
  EXPECT_EQ(out, expected);

  // Reads back in the order written; position() equal to the size at the end shows each reader
  // method consumed exactly its field.
  StateReader r(out);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.i64(), -1);
  EXPECT_EQ(r.f64(), 1.0);
  double negzero = r.f64();
  // -0.0 compares equal to 0.0, so the sign bit has to be checked separately.
  EXPECT_TRUE(negzero == 0.0 && std::signbit(negzero));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r.f64()), 0x7FF8000000001234u);
  EXPECT_EQ(r.f64(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.position(), out.size());
}

TEST(StateCodec, TextIsLengthThenUtf8Bytes) {
  EXPECT_EQ(write_bytes([](StateWriter& w) { w.text("ab"); }),
            (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62}));
  // The empty text, a text with an embedded NUL (the length 3 keeps it), and multibyte characters
  // up to four bytes must each survive a write and read unchanged.
  for (std::string s : {std::string(), std::string("a\0b", 3), std::string("é€😀")}) {
    Bytes out = write_bytes([&](StateWriter& w) { w.text(s); });
    StateReader r(out);
    EXPECT_EQ(r.text(), s);
  }
}

TEST(StateCodec, EmptySequenceAndAbsentOptional) {
  // An empty sequence is its zero count alone: eight zero bytes.
  EXPECT_EQ(write_bytes([](StateWriter& w) { w.u64_seq({}); }), Bytes(8, 0));
  // An absent optional record is the single tag byte 0.
  EXPECT_EQ(write_bytes([](StateWriter& w) { write_encoding_info(w, std::nullopt); }), Bytes{0});
  Bytes zero{0};
  StateReader r(zero);
  EXPECT_EQ(read_encoding_info(r), std::nullopt);
}

struct FailCase {
  const char* name;
  Bytes bytes;
  std::function<void(StateReader&)> read;
  std::string text;
};

// The message for a read that needs more bytes than remain.
const std::string kEof = "io error: unexpected end of file";
auto read_text = [](StateReader& r) { r.text(); };
auto read_array1 = [](StateReader& r) { r.array1(); };
auto read_array2 = [](StateReader& r) { r.array2(); };

Bytes text_of(std::string_view s) { return Raw{}.text(s).b; }
// The header of a two-dimensional array: version byte 1, rows, cols, then the element count that
// the reader compares with rows * cols.
Bytes array2_head(std::uint64_t rows, std::uint64_t cols, std::uint64_t count) {
  return Raw{}.u8(1).u64(rows).u64(cols).u64(count).b;
}
// Appends n doubles with the values 0, 1, ..., n - 1 after the given bytes.
Bytes with_floats(Bytes b, int n) {
  for (int i = 0; i < n; ++i) b = Raw{std::move(b)}.f64(i).b;
  return b;
}

// Each case pins one malformed input to its exact text. A short fixed-width read gives the
// end-of-file text, while a text whose declared bytes are missing gives "io error: " with nothing
// after it.
TEST(StateReader, FailureTexts) {
  const std::vector<FailCase> cases = {
      {"u64 short", Bytes(7, 0), [](StateReader& r) { r.u64(); }, kEof},
      {"u8 on empty", {}, [](StateReader& r) { r.u8(); }, kEof},
      {"u32 short", {1, 2, 3}, [](StateReader& r) { r.u32(); }, kEof},
      {"text length short", {5, 0, 0}, read_text, kEof},
      {"text bytes short", {5, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62}, read_text, "io error: "},
      {"text huge length", Raw{}.u64(~std::uint64_t{0}).b, read_text, "io error: "},
      {"bool 2",
       {2},
       [](StateReader& r) { r.boolean(); },
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool 255",
       {255},
       [](StateReader& r) { r.boolean(); },
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"tag 2", {2}, [](StateReader& r) { r.tag(); }, "tag for enum is not valid, found 2"},
      {"variant", Raw{}.u32(3).b, [](StateReader& r) { r.variant(3); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"variant big", Raw{}.u32(4000000000u).b, [](StateReader& r) { r.variant(4); },
       "invalid value: integer `4000000000`, expected variant index 0 <= i < 4"},
      {"array2 version", Raw{}.u8(2).u64(0).u64(0).u64(0).b, read_array2,
       "unknown array version: 2"},
      {"array1 version", {0}, read_array1, "unknown array version: 0"},
      {"array2 count mismatch", with_floats(array2_head(2, 3, 5), 5), read_array2,
       "data and dimension must match in size"},
      {"array1 count mismatch", with_floats(Raw{}.u8(1).u64(3).u64(2).b, 2), read_array1,
       "data and dimension must match in size"},
      // The product 2^64 wraps to 0 in unsigned arithmetic: must still be refused.
      {"array2 product overflow", array2_head(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0),
       read_array2, "data and dimension must match in size"},
      {"array2 product above i64", array2_head(std::uint64_t{1} << 62, 2, 0), read_array2,
       "data and dimension must match in size"},
      // The elements are read before the shape is compared.
      {"array2 truncated elements", with_floats(array2_head(2, 3, 6), 5), read_array2, kEof},
      {"array2 truncated mismatch", with_floats(array2_head(2, 3, 5), 4), read_array2, kEof},
      {"string encoding short", {1, 0, 0}, [](StateReader& r) { read_string_encoding(r); }, kEof},
      {"string encoding variant 1",
       {1, 1, 0, 0, 0},
       [](StateReader& r) { read_string_encoding(r); },
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"string encoding tag 2",
       {2},
       [](StateReader& r) { read_string_encoding(r); },
       "tag for enum is not valid, found 2"},
      {"encoding info code tag", Raw{}.u8(1).u64(0).u64(1).u64(1).u64(1).text("a").u8(7).b,
       [](StateReader& r) { read_encoding_info(r); }, "tag for enum is not valid, found 7"},
  };
  // The case name is streamed into the assertion so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(failure(c.bytes, c.read), c.text) << c.name;
}

// The invalid-sequence text gives the length of the bad prefix and its start index. For
// "\xE1\x80\x41", the lead byte and one valid continuation are followed by 'A', hence 2 bytes from
// index 0. The incomplete text gives the index where a sequence cut by the end begins: in
// "x\xE0\xA0", that is 1.
TEST(StateReader, Utf8FailureTexts) {
  const std::string invalid = "string is not valid utf8: invalid utf-8 sequence of ";
  const std::string incomplete =
      "string is not valid utf8: incomplete utf-8 byte sequence from index ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xFF", invalid + "1 bytes from index 0"},
      {"\x80", invalid + "1 bytes from index 0"},
      {"ab\xC0\x80", invalid + "1 bytes from index 2"},
      {"\xC1\xBF", invalid + "1 bytes from index 0"},
      {"\xF5\x80\x80\x80", invalid + "1 bytes from index 0"},
      {"\xC2", incomplete + "0"},
      {"\xC2\x41", invalid + "1 bytes from index 0"},
      {"\xE0\x80\x80", invalid + "1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", invalid + "1 bytes from index 0"},  // surrogate
      {"\xE1\x80\x41", invalid + "2 bytes from index 0"},
      {"x\xE0\xA0", incomplete + "1"},
      {"\xF0\x8F\x80\x80", invalid + "1 bytes from index 0"},
      {"\xF4\x90\x80\x80", invalid + "1 bytes from index 0"},  // above U+10FFFF
      {"\xF1\x80\x41\x80", invalid + "2 bytes from index 0"},
      {"\xF0\x90\x80\x41", invalid + "3 bytes from index 0"},
      {"\xE2\x82\xAC\xF0\x90\x80", incomplete + "3"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(failure(text_of(s), read_text), text) << s;

  // Boundary characters that must be accepted: U+0080 is the smallest two-byte character, U+D7FF
  // lies just below the surrogates, U+FFFF is the largest three-byte one and U+10FFFF the largest
  // of all.
  for (std::string ok : {"\xC2\x80", "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"}) {
    Bytes b = text_of(ok);
    StateReader r(b);
    EXPECT_EQ(r.text(), ok);
  }
}

TEST(StateCodec, TwoDimensionalArrayIsRowMajorWhateverTheLayout) {
  Bytes expected = Raw{}.u8(1).u64(2).u64(3).u64(6).b;
  for (int v = 1; v <= 6; ++v) expected = Raw{std::move(expected)}.f64(v).b;
  // The header takes 1 + 8 + 8 + 8 = 25 bytes, so bytes 25 to 32 are the first element; 1.0 is
  // 0x3FF0000000000000, written low byte first.
  EXPECT_EQ(Bytes(expected.begin() + 25, expected.begin() + 33),
            (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

  Matrix rm = Matrix::uninit(2, 3, Layout::RowMajor);
  Matrix cm = Matrix::uninit(2, 3, Layout::ColMajor);
  // The transpose of a row-major 3x2 matrix, through strides.
  Matrix t = Matrix::uninit(3, 2, Layout::RowMajor);
  // The values are i * 3 + j + 1, so 1 to 6 in row-major order. t receives the transpose, and the
  // view tv (row stride 1, column stride 2) reads t back as the same 2x3 matrix.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) rm(i, j) = cm(i, j) = t(j, i) = double(i * 3 + j + 1);
  MatrixView tv{t.data(), 2, 3, 1, 2};

  // A row-major matrix, a column-major one and a strided view all give identical bytes, so the
  // encoding depends only on the values and the shape.
  for (const MatrixView& v : {rm.view(), cm.view(), tv}) {
    Bytes out = write_bytes([&](StateWriter& w) { w.array2(v); });
    EXPECT_EQ(out, expected);
  }

  StateReader r(expected);
  Matrix back = r.array2();
  ASSERT_EQ(back.rows(), 2u);
  ASSERT_EQ(back.cols(), 3u);
  // Reading always yields a row-major matrix, whatever layout was written from.
  EXPECT_EQ(back.layout(), Layout::RowMajor);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(back(i, j), rm(i, j));
}

TEST(StateCodec, EmptyArraysKeepTheirShape) {
  Matrix empty = Matrix::uninit(0, 5);
  Bytes out = write_bytes([&](StateWriter& w) { w.array2(empty.view()); });
  // A 0x5 array still records its 5 columns, with a count of 0 and no elements.
  EXPECT_EQ(out, array2_head(0, 5, 0));
  StateReader r(out);
  Matrix back = r.array2();
  EXPECT_EQ(back.rows(), 0u);
  EXPECT_EQ(back.cols(), 5u);

  Bytes one = write_bytes([](StateWriter& w) { w.array1(std::vector<double>{}); });
  // A one-dimensional array is version 1, its length, and its element count, both 0 here.
  EXPECT_EQ(one, Raw{}.u8(1).u64(0).u64(0).b);
  Bytes three = write_bytes([](StateWriter& w) { w.array1(std::vector<double>{1, -0.0, 3}); });
  EXPECT_EQ(three, Raw{}.u8(1).u64(3).u64(3).f64(1).f64(-0.0).f64(3).b);
  StateReader r3(three);
  std::vector<double> v = r3.array1();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 1.0);
  // The sign of -0.0 survives the round trip, not just its value.
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_EQ(v[2], 3.0);
}

TEST(StateCodec, OptionalStringEncoding) {
  EXPECT_EQ(write_bytes([](StateWriter& w) { write_string_encoding(w, std::nullopt); }), Bytes{0});
  // A present encoding is tag 1 followed by its u32 variant index, 0 for Label.
  EXPECT_EQ(write_bytes([](StateWriter& w) { write_string_encoding(w, StringEncoding::Label); }),
            (Bytes{1, 0, 0, 0, 0}));
  Bytes zero{0}, one{1, 0, 0, 0, 0};
  StateReader absent(zero);
  EXPECT_EQ(read_string_encoding(absent), std::nullopt);
  StateReader label(one);
  EXPECT_EQ(read_string_encoding(label), StringEncoding::Label);
}

// Column 1 is encoded: "a" and "b" have codes 0 and 1, "NaN" maps to no code, and the code-to-text
// map lists only the two real codes.
EncodingInfo sample_info() {
  EncodingInfo info;
  info.encoded_cols = {1};
  info.string_to_code[1] = {{"a", 0}, {"b", 1}, {"NaN", std::nullopt}};
  info.code_to_string[1] = {{0, "a"}, {1, "b"}};
  return info;
}

TEST(StateCodec, EncodingInfoLayout) {
  Bytes out = write_bytes([](StateWriter& w) { write_encoding_info(w, sample_info()); });
  // The first 17 bytes are the presence tag, the count of encoded columns, and column index 1.
  ASSERT_EQ(out.size(), 147u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 17), Raw{}.u8(1).u64(1).u64(1).b);
  StateReader r(out);
  EXPECT_EQ(read_encoding_info(r), sample_info());
  EXPECT_EQ(r.position(), 147u);

  // Hand-written, entries in an order of their own.
  // One line per field of the encoding.
  // clang-format off
  Bytes hand = Raw{}
                   .u8(1)
                   .u64(1).u64(1)
                   .u64(1).u64(1).u64(3)
                   .text("b").u8(1).u64(1)
                   .text("NaN").u8(0)
                   .text("a").u8(1).u64(0)
                   .u64(1).u64(1).u64(2)
                   .u64(1).text("b")
                   .u64(0).text("a")
                   .b;
  // clang-format on
  ASSERT_EQ(hand.size(), 147u);
  StateReader rh(hand);
  EXPECT_EQ(read_encoding_info(rh), sample_info());
}

// Both maps repeat a key, at the outer level and inside a column. On reading, each later entry
// replaces the earlier one rather than causing an error. The empty column list is not checked
// against the maps here.
TEST(StateReader, LaterDuplicateKeyWins) {
  // One line per field of the encoding.
  // clang-format off
  Bytes b = Raw{}
                .u8(1)
                .u64(0)
                .u64(2)
                .u64(4).u64(1).text("x").u8(1).u64(9)          // replaced below
                .u64(4).u64(2).text("y").u8(1).u64(0).text("y").u8(0)
                .u64(1)
                .u64(4).u64(2).u64(0).text("p").u64(0).text("q")
                .b;
  // clang-format on
  StateReader r(b);
  auto info = read_encoding_info(r);
  ASSERT_TRUE(info);
  // The two entries for column 4 collapse into one key.
  ASSERT_EQ(info->string_to_code.size(), 1u);
  // Of the two "y" entries, the later one, with no code, is kept.
  EXPECT_EQ(info->string_to_code.at(4), (TextToCode{{"y", std::nullopt}}));
  EXPECT_EQ(info->code_to_string.at(4), (CodeToText{{0, "q"}}));
}

// Every prefix of a complete record must throw, at whatever field the cut lands. Bytes after a
// complete record are left unread.
TEST(StateReader, TruncationAnywhereFailsAndTrailingBytesAreIgnored) {
  Matrix m = Matrix::filled(2, 2, 1.5);
  auto write = [&](StateWriter& w) {
    write_string_encoding(w, StringEncoding::Label);
    write_encoding_info(w, sample_info());
    w.array2(m.view());
    w.array1(std::vector<double>{4.0});
    w.boolean(false);
  };
  auto read = [](StateReader& r) {
    read_string_encoding(r);
    auto info = read_encoding_info(r);
    r.array2();
    r.array1();
    r.boolean();
    return info;
  };
  Bytes full = write_bytes(write);
  // n runs from 0 up to one byte short of the full record.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    StateReader r(cut);
    EXPECT_THROW(read(r), StateError) << "cut at " << n;
  }
  Bytes longer = full;
  longer.insert(longer.end(), {0xFF, 0xFE, 0x07});
  StateReader r(longer);
  EXPECT_EQ(read(r), sample_info());
  // The reader stops exactly at the end of the record, before the three extra bytes.
  EXPECT_EQ(r.position(), full.size());
}

TEST(StateReader, HugeCountsFailFastWithoutReservingMuch) {
  // The preallocation is capped at 1 MiB: 131072 elements of 8 bytes, or 1048576 / 48 whole
  // elements of 48 bytes. Small counts such as 3 are reserved as declared.
  EXPECT_EQ(StateReader::reserve_for(std::uint64_t{1} << 63, 8), 131072u);
  EXPECT_EQ(StateReader::reserve_for(3, 8), 3u);
  EXPECT_EQ(StateReader::reserve_for(std::uint64_t{1} << 63, 48), 1048576u / 48);

  const std::uint64_t huge = std::uint64_t{1} << 63;
  // Each input declares a count of 2^63 at some level, in sequences, arrays or the nested maps,
  // but carries almost no data behind it. Reading has to end with the end-of-file text rather than
  // an allocation failure.
  const std::vector<std::pair<Bytes, std::function<void(StateReader&)>>> cases = {
      {Raw{}.u64(huge).b, [](StateReader& r) { r.f64_seq(); }},
      {Raw{}.u64(huge).b, [](StateReader& r) { r.u64_seq(); }},
      {Raw{}.u8(1).u64(huge).u64(huge).b, read_array1},
      {Raw{}.u8(1).u64(1).u64(1).u64(huge).f64(1).b, read_array2},
      {Raw{}.u8(1).u64(huge).b, [](StateReader& r) { read_encoding_info(r); }},
      {Raw{}.u8(1).u64(0).u64(huge).b, [](StateReader& r) { read_encoding_info(r); }},
      {Raw{}.u8(1).u64(0).u64(1).u64(0).u64(huge).b, [](StateReader& r) { read_encoding_info(r); }},
      {Raw{}.u8(1).u64(0).u64(0).u64(1).u64(0).u64(huge).u64(1).b,
       [](StateReader& r) { read_encoding_info(r); }},
      {Raw{}.u64(huge).b, [](StateReader& r) { r.seq<std::string>([&] { return r.text(); }); }},
  };
  auto start = std::chrono::steady_clock::now();
  for (const auto& [bytes, read] : cases) EXPECT_EQ(failure(bytes, read), kEof);
  // The time bound shows reading stops at the first missing element instead of working through the
  // declared count.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// seq reads the u64 count and then calls the element reader that many times.
TEST(StateReader, GenericSequence) {
  Bytes b = Raw{}.u64(2).text("a").text("bc").b;
  StateReader r(b);
  EXPECT_EQ(r.seq<std::string>([&] { return r.text(); }), (std::vector<std::string>{"a", "bc"}));
}

// --- the categories after a record -------------------------------------------------

// The first `n` bytes of the tag (all of it by default).
Bytes tag_bytes(std::size_t n = kCategoriesTag.size()) {
  Raw r;
  // Each character of the tag becomes one byte.
  for (std::size_t i = 0; i < n; ++i) r.u8(static_cast<std::uint8_t>(kCategoriesTag[i]));
  return r.b;
}

// Appends the bytes of b to a copy of a.
Bytes joined(Bytes a, const Bytes& b) {
  for (std::uint8_t x : b) a.push_back(x);
  return a;
}

TEST(Categories, WrittenInCodeOrderAfterTheTagAndReadBack) {
  // write_categories puts the tag first and then an encoding-info record. Its entries come in code
  // order, with the entry that has no code last: "a", "b", then "NaN".
  Bytes out = write_bytes([](StateWriter& w) { write_categories(w, sample_info()); });
  // clang-format off
  Bytes want = Raw{}
                   .u8(1)
                   .u64(1).u64(1)
                   .u64(1)
                   .u64(1).u64(3).text("a").u8(1).u64(0).text("b").u8(1).u64(1).text("NaN").u8(0)
                   .u64(1)
                   .u64(1).u64(2).u64(0).text("a").u64(1).text("b")
                   .b;
  // clang-format on
  EXPECT_EQ(out, joined(tag_bytes(), want));
  StateReader r(out);
  // The 2 is the number of columns of the state; encoded column 1 has to be below it.
  EXPECT_EQ(read_categories(r, 2), sample_info());
  EXPECT_EQ(r.position(), out.size());
}

TEST(Categories, OtherTrailingBytesAreNoCategories) {
  // No input, foreign bytes, and all of the tag but its last byte each give no categories.
  for (Bytes b : {Bytes{}, Bytes{1, 2, 3}, tag_bytes(kCategoriesTag.size() - 1)}) {
    StateReader r(b);
    EXPECT_EQ(read_categories(r, 5), std::nullopt);
    // When the tag does not match, the reader consumes nothing, so other data can be read from
    // position 0.
    EXPECT_EQ(r.position(), 0u);
  }
  // The tag followed by an absent record, or by one without columns: none.
  for (Bytes rest : {Raw{}.u8(0).b, Raw{}.u8(1).u64(0).u64(0).u64(0).b}) {
    Bytes b = joined(tag_bytes(), rest);
    StateReader r(b);
    EXPECT_EQ(read_categories(r, 5), std::nullopt);
  }
}

TEST(Categories, DamagedOrForeignCategoriesAreRefused) {
  // Puts the tag in front of the given bytes.
  auto with_tag = [](const Bytes& rest) { return joined(tag_bytes(), rest); };
  auto read = [](std::size_t columns) {
    return [columns](StateReader& r) { read_categories(r, columns); };
  };
  Bytes good = write_bytes([](StateWriter& w) { write_categories(w, sample_info()); });
  // Cut inside the last text, and inside the last count.
  Bytes cut = good;
  cut.pop_back();
  EXPECT_EQ(failure(cut, read(2)), "io error: ");
  cut.resize(cut.size() - 5);
  EXPECT_EQ(failure(cut, read(2)), "io error: unexpected end of file");
  // The tag is there but the record's presence byte is 2, which is neither absent nor present.
  EXPECT_EQ(failure(with_tag(Raw{}.u8(2).b), read(2)), "tag for enum is not valid, found 2");
  // Column 1 of a state of one column.
  EXPECT_EQ(failure(good, read(1)),
            "invalid fitted categories: column 1 is not a column of the state");

  auto info_bytes = [](const EncodingInfo& info) {
    return write_bytes([&](StateWriter& w) { write_encoding_info(w, info); });
  };
  // The four refused shapes below are a gap in the codes, two texts sharing code 0, the missing
  // marker given a code, and a code-to-text map that disagrees with the text-to-code map.
  const std::string not_label = "invalid fitted categories: column 1 is not a label encoding";
  EncodingInfo gap = sample_info();  // codes 0 and 2
  gap.string_to_code[1]["b"] = 2;
  gap.code_to_string[1] = {{0, "a"}, {2, "b"}};
  EXPECT_EQ(failure(with_tag(info_bytes(gap)), read(2)), not_label);
  EncodingInfo twice = sample_info();  // two texts of code 0
  twice.string_to_code[1]["b"] = 0;
  EXPECT_EQ(failure(with_tag(info_bytes(twice)), read(2)), not_label);
  EncodingInfo marker = sample_info();  // a coded missing marker
  marker.string_to_code[1] = {{"a", 0}, {"NaN", 1}};
  marker.code_to_string[1] = {{0, "a"}, {1, "NaN"}};
  EXPECT_EQ(failure(with_tag(info_bytes(marker)), read(2)), not_label);
  EncodingInfo inverse = sample_info();  // code 1 names another text
  inverse.code_to_string[1][1] = "c";
  EXPECT_EQ(failure(with_tag(info_bytes(inverse)), read(2)), not_label);
  EncodingInfo other = sample_info();  // maps of column 0, list of column 1
  other.string_to_code = {{0, sample_info().string_to_code.at(1)}};
  EXPECT_EQ(failure(with_tag(info_bytes(other)), read(2)),
            "invalid fitted categories: maps of other columns than the encoded ones");
  EncodingInfo order = sample_info();
  // A repeated column is refused as out of order, so encoded columns have to be strictly
  // ascending.
  order.encoded_cols = {1, 1};
  EXPECT_EQ(failure(with_tag(info_bytes(order)), read(2)),
            "invalid fitted categories: columns out of order");
}

}  // namespace
}  // namespace dravik
