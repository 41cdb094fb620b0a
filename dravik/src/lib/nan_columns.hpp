// The scan for columns that are missing in every row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravik/src/lib/matrix.hpp"

namespace dravik {

// Ascending indices of the columns in which no cell is a number other than
// NaN (every column of a matrix without rows). Columns scanned in parallel.
std::vector<std::uint64_t> all_empty_columns(const MatrixView& m);

// "The following columns contain only NaNs can [0, 3]"
std::string all_empty_message(const std::vector<std::uint64_t>& columns);

}  // namespace dravik
