// Label encoding of one text column.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"

namespace dravik {

// "nan", "NaN" and "<NA>", compared exactly.
bool is_missing_marker(std::string_view text);

struct LabelEncoded {
  std::vector<double> codes;  // one per input text, in input order; NaN for a marker
  TextToCode text_to_code;    // one entry per distinct text
};

// A text's code is the number of distinct non-marker texts of the column that
// sort strictly before it by unsigned byte-wise comparison. Depends only on the
// set of distinct texts. Runs its inner loops on the worker pool; touches no
// Python object.
//
// With `fitted` (the column's map of an earlier encoding, whose codes are 0 to
// k - 1), a text of that map keeps its code there, and the texts it lacks are
// coded k, k + 1, ... in the order above among themselves; the map returned is
// `fitted` extended by them. A column holding exactly the texts of `fitted`
// gets the codes it would get without it.
LabelEncoded label_encode(std::span<const std::string_view> values,
                          const TextToCode* fitted = nullptr);
// The same, writing the code of values[i] to out[i * stride] instead of
// returning the codes.
TextToCode label_encode_into(std::span<const std::string_view> values, double* out,
                             std::size_t stride, const TextToCode* fitted = nullptr);

// The texts of rows [lo, hi) of a column: a pointer to hi - lo views, the
// reader's own or `scratch` (room for hi - lo) filled by it. Called on the
// pool, for disjoint ranges at once; the views must stay valid until the
// encoding returns.
using TextRows = std::function<const std::string_view*(std::size_t lo, std::size_t hi,
                                                       std::string_view* scratch)>;

// label_encode_into over the n texts that `rows` reads a block at a time,
// without a view per row held for the whole column.
TextToCode label_encode_into(std::size_t n, const TextRows& rows, double* out, std::size_t stride,
                             const TextToCode* fitted = nullptr);

// The first code after those of `fitted`: its number of coded texts.
std::uint64_t next_code(const TextToCode& fitted);

// The code a cell stands for in a label-encoded column: truncation toward
// zero, clamped to [0, 2^64 - 1] (so 1.7 is code 1, -3 and NaN give 0, +inf
// gives 2^64 - 1).
inline std::uint64_t cell_code(double v) {
  if (!(v > 0.0)) return 0;  // negatives, zero and NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// code -> text for the coded entries of `text_to_code`.
CodeToText invert_codes(const TextToCode& text_to_code);

}  // namespace dravik
