#include "src/imputer/constant.hpp"

#include <algorithm>
#include <cstddef>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/pool.hpp"

namespace tesmo {
namespace {

constexpr std::size_t kCellsPerTask = 1 << 16;

}  // namespace

dravik::Layout ConstantImputer::fill_layout(const dravik::MatrixView& x) {
  return !x.is_row_major() && x.is_col_major() ? dravik::Layout::ColMajor
                                               : dravik::Layout::RowMajor;
}

void ConstantImputer::fill_into(const dravik::MatrixView& x, dravik::Matrix& out) const {
  if (out.rows() != x.rows || out.cols() != x.cols)
    throw dravik::InternalError("constant fill: the output does not have the input's shape");
  const double v = value;
  double* o = out.data();
  const bool same_order = (out.layout() == dravik::Layout::RowMajor && x.is_row_major()) ||
                          (out.layout() == dravik::Layout::ColMajor && x.is_col_major());
  if (same_order) {
    // Both are one contiguous run in the same order: a flat pass over the cells.
    const double* in = x.data;
    dravik::pool::for_each_range(0, x.size(), kCellsPerTask, [=](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const double c = in[k];
        o[k] = c == c ? c : v;
      }
    });
    return;
  }
  if (x.rows == 0 || x.cols == 0) return;
  const std::ptrdiff_t ors = out.row_stride(), ocs = out.col_stride();
  const std::size_t grain = std::max<std::size_t>(1, kCellsPerTask / x.cols);
  dravik::pool::for_each_range(0, x.rows, grain, [=, &x](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (std::size_t j = 0; j < x.cols; ++j) {
        const double c = x(i, j);
        o[static_cast<std::ptrdiff_t>(i) * ors + static_cast<std::ptrdiff_t>(j) * ocs] =
            c == c ? c : v;
      }
    }
  });
}

dravik::Matrix ConstantImputer::fill(const dravik::MatrixView& x) const {
  dravik::Matrix out = dravik::Matrix::uninit(x.rows, x.cols, fill_layout(x));
  fill_into(x, out);
  return out;
}

void ConstantImputer::write_state(dravik::StateWriter& w) const {
  w.f64(value);
  w.u64(ncols);
  w.boolean(is_fitted);
  dravik::write_string_encoding(w, string_encoding);
}

ConstantImputer ConstantImputer::read_state(dravik::StateReader& r) {
  ConstantImputer c;
  c.value = r.f64();
  c.ncols = r.u64();
  c.is_fitted = r.boolean();
  c.string_encoding = dravik::read_string_encoding(r);
  return c;
}

}  // namespace tesmo
