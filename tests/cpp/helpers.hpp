// Small helpers shared by the C++ test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"

namespace tesmo_test {

// A row-major view of `d` as rows x cols.
inline dravik::MatrixView row_major(const std::vector<double>& d, std::size_t rows,
                                    std::size_t cols) {
  return {d.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

// The state bytes of a record, written the way the classes write them: a
// sizing pass, then one buffer of exactly that size.
template <class Record>
std::vector<std::uint8_t> bytes_of(const Record& record) {
  dravik::StateWriter counter;
  record.write_state(counter);
  std::vector<std::uint8_t> out(counter.written());
  dravik::StateWriter w(out.data());
  record.write_state(w);
  EXPECT_EQ(w.written(), out.size());
  return out;
}

}  // namespace tesmo_test
