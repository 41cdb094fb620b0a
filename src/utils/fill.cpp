#include "src/utils/fill.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/pool.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

// Cells per task: large enough that spawning costs nothing next to the
// copying, small enough to spread a mid-sized table.
constexpr std::size_t kCellsPerTask = 1 << 16;

bool same_order(const MatrixView& x, const Matrix& out) {
  return (out.layout() == Layout::RowMajor && x.is_row_major()) ||
         (out.layout() == Layout::ColMajor && x.is_col_major());
}

// Rows per task for a table of `cols` columns.
std::size_t row_grain(std::size_t cols) { return std::max<std::size_t>(1, kCellsPerTask / cols); }

// The copy for every pair of layouts; fill_of(j) is the value a NaN cell of
// column j becomes (returning NaN keeps it). Rows are split between tasks;
// each task writes only its own rows.
template <class FillOf>
void copy_rows(const MatrixView& x, Matrix& out, FillOf fill_of) {
  const std::size_t rows = x.rows, cols = x.cols;
  if (rows == 0 || cols == 0) return;
  const std::size_t grain = row_grain(cols);
  double* o = out.data();

  if (x.is_row_major() && out.layout() == Layout::RowMajor) {
    const double* in = x.data;
    dravik::pool::for_each_range(0, rows, grain, [=](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double* src = in + i * cols;
        double* dst = o + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
          const double v = src[j];
          dst[j] = v == v ? v : fill_of(j);
        }
      }
    });
    return;
  }
  if (x.row_stride == 1 && out.layout() == Layout::ColMajor) {
    // Column-major, or columns of consecutive cells with gaps between them.
    dravik::pool::for_each_range(0, rows, grain, [=, &x](std::size_t lo, std::size_t hi) {
      for (std::size_t j = 0; j < cols; ++j) {
        const double* src = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
        double* dst = o + j * rows;
        const double fj = fill_of(j);
        for (std::size_t i = lo; i < hi; ++i) {
          const double v = src[i];
          dst[i] = v == v ? v : fj;
        }
      }
    });
    return;
  }
  const std::ptrdiff_t ors = out.row_stride(), ocs = out.col_stride();
  dravik::pool::for_each_range(0, rows, grain, [=, &x](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (std::size_t j = 0; j < cols; ++j) {
        const double v = x(i, j);
        o[static_cast<std::ptrdiff_t>(i) * ors + static_cast<std::ptrdiff_t>(j) * ocs] =
            v == v ? v : fill_of(j);
      }
    }
  });
}

void check_shape(const MatrixView& x, const Matrix& out) {
  if (out.rows() != x.rows || out.cols() != x.cols)
    throw dravik::InternalError("table copy: the output does not have the input's shape");
}

}  // namespace

Layout copy_layout(const MatrixView& x) {
  return !x.is_row_major() && x.is_col_major() ? Layout::ColMajor : Layout::RowMajor;
}

void copy_cells(const MatrixView& x, Matrix& out) {
  check_shape(x, out);
  if (out.size() == 0) return;
  if (same_order(x, out)) {
    std::memcpy(out.data(), x.data, out.size() * sizeof(double));
    return;
  }
  const std::ptrdiff_t ors = out.row_stride(), ocs = out.col_stride();
  double* o = out.data();
  dravik::pool::for_each_range(
      0, x.rows, row_grain(x.cols), [=, &x](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          for (std::size_t j = 0; j < x.cols; ++j)
            o[static_cast<std::ptrdiff_t>(i) * ors + static_cast<std::ptrdiff_t>(j) * ocs] =
                x(i, j);
      });
}

void copy_filled(const MatrixView& x, Matrix& out, double value) {
  check_shape(x, out);
  if (same_order(x, out)) {
    // Both are one contiguous run in the same order: a flat pass over the cells.
    const double* in = x.data;
    double* o = out.data();
    dravik::pool::for_each_range(0, x.size(), kCellsPerTask, [=](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const double c = in[k];
        o[k] = c == c ? c : value;
      }
    });
    return;
  }
  copy_rows(x, out, [value](std::size_t) { return value; });
}

void copy_filled(const MatrixView& x, Matrix& out, std::span<const double> fill) {
  check_shape(x, out);
  if (fill.size() != x.cols)
    throw dravik::InternalError("table copy: one fill value per column is needed");
  const double* f = fill.data();
  copy_rows(x, out, [f](std::size_t j) { return f[j]; });
}

}  // namespace tesmo
