// Label encoding of one text column.
#pragma once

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
LabelEncoded label_encode(std::span<const std::string_view> values);

// code -> text for the coded entries of `text_to_code`.
CodeToText invert_codes(const TextToCode& text_to_code);

}  // namespace dravik
