// Small helpers shared by the C++ test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/utils/errors.hpp"

namespace tesmo_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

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

// The record that `bytes` hold; throws dravik::StateError as read_state does.
template <class Record>
Record read_back(const std::vector<std::uint8_t>& bytes) {
  dravik::StateReader r(bytes);
  return Record::read_state(r);
}

// The StateError text of reading `bytes`, or "(read)" when they read.
template <class Record>
std::string read_error(const std::vector<std::uint8_t>& bytes) {
  try {
    read_back<Record>(bytes);
  } catch (const dravik::StateError& e) {
    return e.what();
  }
  return "(read)";
}

// The message of the tesmo::Error that f() throws, or "" when it throws none.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const tesmo::Error& e) {
    return e.message();
  }
  return "";
}

// Bytes written as hexadecimal pairs; spaces between pairs are skipped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace tesmo_test
