/*
 * Tests the encoding of a text column into numeric codes. Each distinct text that is not a missing
 * marker gets its rank in unsigned byte order among the column's distinct texts, and each marker
 * row gets NaN. Every result is checked against a plain sort-and-dedupe reference, across shuffles
 * of the same rows and on large random columns. The fitted mode is tested too: an earlier
 * text_to_code map fixes the codes of known texts, and new texts get the codes that follow. A
 * final test checks how cell_code turns a double into an unsigned code.
 */
#include "dravik/src/lib/label.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace dravik {
namespace {

// Builds views into the caller's strings, so texts must outlive the call; no fitted map is passed.
LabelEncoded encode(const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return label_encode(views);
}

// Codes as comparable values: -1 stands for NaN.
std::vector<long> codes_of(const LabelEncoded& e) {
  std::vector<long> out;
  for (double c : e.codes) out.push_back(std::isnan(c) ? -1 : static_cast<long>(c));
  return out;
}

// The straightforward definition: sort everything, drop duplicates, count the
// non-markers before each text.
std::map<std::string, long> reference_codes(const std::vector<std::string>& texts) {
  std::vector<std::string> sorted(texts);
  // Compares bytes as unsigned char, so bytes at 0x80 and above sort after all ASCII bytes
  // whatever the signedness of char.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    auto byte_less = [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), byte_less);
  });
  // The vector is sorted, so equal texts are adjacent and unique drops every duplicate.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::map<std::string, long> out;
  long counter = 0;
  // A marker gets -1 and does not advance the counter, which keeps the codes dense: for {"<NA>",
  // "a"}, "<NA>" (0x3C) sorts first but "a" still gets code 0.
  for (const auto& t : sorted) out[t] = is_missing_marker(t) ? -1 : counter++;
  return out;
}

void expect_matches_reference(const std::vector<std::string>& texts) {
  const LabelEncoded e = encode(texts);
  const auto ref = reference_codes(texts);
  ASSERT_EQ(e.codes.size(), texts.size());
  // text_to_code holds one entry per distinct text, markers included.
  ASSERT_EQ(e.text_to_code.size(), ref.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const long want = ref.at(texts[i]);
    if (want < 0) {
      ASSERT_TRUE(std::isnan(e.codes[i])) << "row " << i << " text " << texts[i];
    } else {
      ASSERT_EQ(e.codes[i], static_cast<double>(want)) << "row " << i << " text " << texts[i];
    }
  }
  for (const auto& [text, want] : ref) {
    const auto& got = e.text_to_code.at(text);
    if (want < 0) {
      EXPECT_FALSE(got.has_value()) << text;
    } else {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, static_cast<std::uint64_t>(want)) << text;
    }
  }
}

TEST(MissingMarker, OnlyTheThreeExactTexts) {
  for (const char* t : {"nan", "NaN", "<NA>"}) EXPECT_TRUE(is_missing_marker(t)) << t;
  for (const char* t : {"NAN", "Nan", " nan", "nan ", "NA", "<na>", "None", "null", "", "nann"})
    EXPECT_FALSE(is_missing_marker(t)) << '"' << t << '"';
}

TEST(LabelEncode, MixedColumnWithMarkers) {
  const LabelEncoded e = encode({"b", "a", "nan", "b", "<NA>", "B"});
  // The distinct non-markers sort as "B" (0x42) < "a" < "b", giving codes 0, 1 and 2; "nan" and
  // "<NA>" map to nullopt.
  EXPECT_EQ(codes_of(e), (std::vector<long>{2, 1, -1, 2, -1, 0}));
  const TextToCode want{
      {"B", 0}, {"a", 1}, {"b", 2}, {"nan", std::nullopt}, {"<NA>", std::nullopt}};
  EXPECT_EQ(e.text_to_code, want);
}

TEST(LabelEncode, EmptyColumn) {
  const LabelEncoded e = label_encode({});
  EXPECT_TRUE(e.codes.empty());
  EXPECT_TRUE(e.text_to_code.empty());
}

TEST(LabelEncode, MarkersOnly) {
  const LabelEncoded e = encode({"nan", "NaN", "<NA>", "nan"});
  EXPECT_EQ(codes_of(e), (std::vector<long>{-1, -1, -1, -1}));
  const TextToCode want{{"nan", std::nullopt}, {"NaN", std::nullopt}, {"<NA>", std::nullopt}};
  EXPECT_EQ(e.text_to_code, want);
  // invert_codes keeps only entries that have a code, so a map of markers alone inverts to
  // nothing.
  EXPECT_TRUE(invert_codes(e.text_to_code).empty());
}

TEST(LabelEncode, NearMarkersAreCategories) {
  // Byte order: "" < " nan" < "NA" < "NAN" < "None" < "nan " < "null".
  const LabelEncoded e = encode({"NAN", " nan", "NA", "None", "null", "", "nan ", "nan"});
  // Following the byte order above, the codes are "" 0, " nan" 1, "NA" 2, "NAN" 3, "None" 4, "nan
  // " 5 and "null" 6; only the exact "nan" is a marker.
  EXPECT_EQ(codes_of(e), (std::vector<long>{3, 1, 2, 4, 6, 0, 5, -1}));
}

TEST(LabelEncode, CodesDependOnTheColumnsOwnTexts) {
  EXPECT_EQ(encode({"a", "b"}).text_to_code.at("b"), 1u);
  // The same text "b" gets a different code because codes are ranks within each column.
  EXPECT_EQ(encode({"b", "c"}).text_to_code.at("b"), 0u);
}

TEST(LabelEncode, ByteOrderOfDigitsCaseAndPrefixes) {
  // Digits < upper case < lower case; digit by digit; a prefix first.
  const LabelEncoded e = encode({"9", "10", "1.0", "1", "a", "Z"});
  // The sorted order is "1" < "1.0" < "10" < "9" < "Z" < "a", so "9" gets 3 and "10" gets 2.
  EXPECT_EQ(codes_of(e), (std::vector<long>{3, 2, 1, 0, 5, 4}));
}

TEST(LabelEncode, Utf8OrderedByUnsignedBytes) {
  // U+00E9 (C3 A9) and U+4E2D (E4 B8 AD) and U+1F600 (F0 9F 98 80) sort after
  // every ASCII text, by code point; a signed-char comparison would put them first.
  const std::vector<std::string> texts{"\xF0\x9F\x98\x80", "z", "\xE4\xB8\xAD",
                                       "\xC3\xA9",         "e", "\xC3\xA9t\xC3\xA9"};
  const LabelEncoded e = encode(texts);
  // The sorted order is "e" < "z" < "é" < "été" < U+4E2D < U+1F600, giving codes 0 to 5.
  EXPECT_EQ(codes_of(e), (std::vector<long>{5, 1, 4, 2, 0, 3}));
  expect_matches_reference(texts);
}

TEST(LabelEncode, OrderIndependent) {
  std::vector<std::string> texts;
  // 3000 rows over the 97 texts "t0" to "t96", plus one marker and the empty string.
  for (int i = 0; i < 3000; ++i) texts.push_back(std::string("t").append(std::to_string(i % 97)));
  texts.push_back("nan");
  texts.push_back("");
  const TextToCode first = encode(texts).text_to_code;
  // The fixed seed makes the three shuffles repeat from run to run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(texts.begin(), texts.end(), rng);
    const LabelEncoded e = encode(texts);
    EXPECT_EQ(e.text_to_code, first);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& code = first.at(texts[i]);
      if (code) {
        ASSERT_EQ(e.codes[i], static_cast<double>(*code));
      } else {
        ASSERT_TRUE(std::isnan(e.codes[i]));
      }
    }
  }
}

TEST(LabelEncode, LargeColumnsMatchNaiveReference) {
  std::mt19937 rng(12345);
  // Several blocks of rows, categories repeating across them, markers and
  // non-ASCII texts mixed in; and a column where nearly every text is distinct.
  std::vector<std::string> pool_texts{"nan", "NaN", "<NA>", "", "\xC3\xA9", "\xFF"};
  // 7919 mod 1000 is 919, which is coprime with 1000, so the 700 values of i give 700 distinct
  // "cat_" texts.
  for (int i = 0; i < 700; ++i)
    pool_texts.push_back(std::string("cat_").append(std::to_string(i * 7919 % 1000)));
  std::uniform_int_distribution<std::size_t> pick(0, pool_texts.size() - 1);
  std::vector<std::string> few;
  for (int i = 0; i < 200000; ++i) few.push_back(pool_texts[pick(rng)]);
  expect_matches_reference(few);

  std::vector<std::string> many;
  std::uniform_int_distribution<int> any(0, 120000);
  // 100000 draws from 120001 values, so most of the texts are distinct.
  for (int i = 0; i < 100000; ++i) many.push_back(std::to_string(any(rng)));
  expect_matches_reference(many);
}

TEST(LabelEncode, CodesAreDenseFromZero) {
  std::vector<std::string> texts;
  for (int i = 0; i < 50000; ++i) texts.push_back(std::to_string(i % 313));
  const LabelEncoded e = encode(texts);
  const CodeToText inv = invert_codes(e.text_to_code);
  // 313 distinct texts must give the codes 0 to 312 with no gaps, and each code must map back to
  // its text.
  ASSERT_EQ(inv.size(), 313u);
  for (std::uint64_t c = 0; c < 313; ++c) {
    ASSERT_TRUE(inv.count(c)) << c;
    EXPECT_EQ(e.text_to_code.at(inv.at(c)), c);
  }
}

// --- codes fixed by an earlier encoding ---------------------------------------------

LabelEncoded encode_fitted(const std::vector<std::string>& texts, const TextToCode& fitted) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // Passes the address of fitted, so the map must stay alive for the whole call.
  return label_encode(views, &fitted);
}

TEST(LabelEncodeFitted, KnownTextsKeepTheirCodesAndNewOnesFollowInByteOrder) {
  const TextToCode fitted = encode({"b", "d", "nan", "f"}).text_to_code;  // b 0, d 1, f 2
  // "a" sorts before every fitted text, yet comes after them.
  const LabelEncoded e = encode_fitted({"f", "zz", "a", "<NA>", "b", "a", "NaN"}, fitted);
  // b, d and f keep 0, 1 and 2. The new non-markers "a" and "zz" are ranked among themselves and
  // take 3 and 4. The markers stay NaN.
  EXPECT_EQ(codes_of(e), (std::vector<long>{2, 4, 3, -1, 0, 3, -1}));
  const TextToCode want{{"b", 0},
                        {"d", 1},
                        {"f", 2},
                        {"nan", std::nullopt},
                        {"a", 3},
                        {"zz", 4},
                        {"<NA>", std::nullopt},
                        {"NaN", std::nullopt}};
  EXPECT_EQ(e.text_to_code, want);
}

TEST(LabelEncodeFitted, TheFittedTextsGiveTheCodesOfTheirOwnEncoding) {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  std::uniform_int_distribution<int> any(0, 3000);
  for (int i = 0; i < 60000; ++i) texts.push_back(i % 97 ? std::to_string(any(rng)) : "nan");
  const LabelEncoded own = encode(texts);
  std::shuffle(texts.begin(), texts.end(), rng);
  const LabelEncoded own_shuffled = encode(texts);
  const LabelEncoded fixed = encode_fitted(texts, own.text_to_code);
  // When the map comes from the same texts, every text is known, so the result equals a fresh
  // encoding of the shuffled rows.
  EXPECT_EQ(codes_of(fixed), codes_of(own_shuffled));
  EXPECT_EQ(fixed.text_to_code, own.text_to_code);
}

TEST(LabelEncodeFitted, UnseenTextsAreRankedAmongThemselvesAcrossBlocks) {
  // More unseen texts than the parallel sort's threshold, spread over blocks.
  const TextToCode fitted = encode({"m", "n"}).text_to_code;
  std::vector<std::string> texts;
  for (int i = 0; i < 100000; ++i)
    texts.push_back(i % 3 ? std::string("u").append(std::to_string(i % 40000)) : "n");
  const LabelEncoded e = encode_fitted(texts, fitted);
  const LabelEncoded alone = encode(texts);  // "n" and the u's
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == "n") {
      // "n" keeps its fitted code 1, and the unused "m" still holds code 0.
      ASSERT_EQ(e.codes[i], 1.0);
    } else {
      // Below every "u...", "n" takes code 0 alone: the u's are shifted by one.
      ASSERT_EQ(e.codes[i], alone.codes[i] - 1.0 + 2.0) << texts[i];
    }
  }
  EXPECT_EQ(e.text_to_code.size(), 40002u);  // every u0 to u39999 occurs, and m
}

TEST(LabelEncodeFitted, EmptyColumnGivesTheFittedMap) {
  const TextToCode fitted = encode({"x", "nan"}).text_to_code;
  EXPECT_EQ(encode_fitted({}, fitted).text_to_code, fitted);
  // The fitted map holds one code, 0, and its marker adds none, so the next free code is 1.
  EXPECT_EQ(next_code(fitted), 1u);
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

TEST(CellCode, TruncatesAndSaturates) {
  // cell_code truncates toward zero, maps negatives and NaN to 0, and saturates at the largest
  // uint64.
  EXPECT_EQ(cell_code(1.7), 1u);
  EXPECT_EQ(cell_code(2.0), 2u);
  EXPECT_EQ(cell_code(-0.4), 0u);
  EXPECT_EQ(cell_code(-3.0), 0u);
  EXPECT_EQ(cell_code(std::nan("")), 0u);
  // 2^63 is exactly representable and converts without loss.
  EXPECT_EQ(cell_code(9223372036854775808.0), 9223372036854775808u);
  // 2^64 is one past the uint64 range, so it clamps to the maximum, as infinity does.
  EXPECT_EQ(cell_code(18446744073709551616.0), ~std::uint64_t{0});
  EXPECT_EQ(cell_code(INFINITY), ~std::uint64_t{0});
}

}  // namespace
}  // namespace dravik
