// Text of a number that joins a column after it became a text column.
#pragma once

#include <string>

namespace dravik {

// Shortest decimal digits that read back to the same double, written
// positionally (never with an exponent): 1.0 -> "1", 2.5 -> "2.5",
// 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001", -0.0 -> "-0",
// NaN -> "NaN", inf -> "inf", -inf -> "-inf".
std::string display_number(double value);

}  // namespace dravik
