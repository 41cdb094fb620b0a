// The constant filler behind ConstantImputerRS: every missing cell becomes
// one fixed number. Its fit learns only the table's column count.
#pragma once

#include <cstdint>
#include <optional>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"

namespace tesmo {

struct ConstantImputer {
  double value = 0.0;  // any float, NaN included
  // Column count of the last successful fit; transform demands it.
  std::uint64_t ncols = 0;
  bool is_fitted = false;
  std::optional<dravik::StringEncoding> string_encoding;

  // Writes `x` into `out` (same shape, any layout) with every NaN replaced by
  // `value`. Cells are split between worker tasks.
  void fill_into(const dravik::MatrixView& x, dravik::Matrix& out) const;
  // The same into a new matrix laid out as copy_layout(x) says.
  dravik::Matrix fill(const dravik::MatrixView& x) const;

  // Fields in declaration order; read_state throws dravik::StateError.
  void write_state(dravik::StateWriter& w) const;
  static ConstantImputer read_state(dravik::StateReader& r);
};

}  // namespace tesmo
