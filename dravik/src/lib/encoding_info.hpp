// How string columns are turned into numbers, and the record of one conversion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dravik {

// The strategy for string columns. One value; spelled "label" in Python.
enum class StringEncoding : std::uint32_t { Label = 0 };

// One column: every distinct text -> its code; the missing markers "nan",
// "NaN" and "<NA>" carry no code.
using TextToCode = std::unordered_map<std::string, std::optional<std::uint64_t>>;
// One column: code -> text (the coded entries of TextToCode, inverted).
using CodeToText = std::unordered_map<std::uint64_t, std::string>;

// The record of one table conversion. Both maps have exactly the columns of
// `encoded_cols` as keys (for records made by a conversion; a record read
// from state bytes is taken as it stands).
struct EncodingInfo {
  std::vector<std::uint64_t> encoded_cols;  // strictly ascending
  std::map<std::uint64_t, TextToCode> string_to_code;
  std::map<std::uint64_t, CodeToText> code_to_string;

  bool operator==(const EncodingInfo&) const = default;
};

// The columns of a table of `cols` columns that are not among `encoded`
// (strictly ascending): its numeric columns, in ascending order.
inline std::vector<std::uint64_t> numeric_columns(const std::vector<std::uint64_t>& encoded,
                                                  std::uint64_t cols) {
  std::vector<std::uint64_t> num;
  for (std::uint64_t j = 0; j < cols; ++j)
    if (!std::binary_search(encoded.begin(), encoded.end(), j)) num.push_back(j);
  return num;
}

}  // namespace dravik
