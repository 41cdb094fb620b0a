// Dense matrices of 64-bit floats: the table data that passes between the
// conversion layer and the imputers. Rows are samples, columns are features,
// NaN marks a missing cell.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "dravik/src/lib/table_memory.hpp"

namespace dravik {

enum class Layout { RowMajor, ColMajor };

// A read-only, possibly strided view of someone else's cells. Strides are in
// elements, not bytes. Cheap to copy; never owns anything.
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  std::size_t size() const { return rows * cols; }
  // Contiguous in row-major order (a matrix with fewer than two rows or
  // columns is both row- and column-major).
  bool is_row_major() const {
    return (cols <= 1 || col_stride == 1) &&
           (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
  }
  bool is_col_major() const {
    return (rows <= 1 || row_stride == 1) &&
           (cols <= 1 || col_stride == static_cast<std::ptrdiff_t>(rows));
  }
};

// An owned, contiguous matrix in row-major or column-major order. The storage
// is held through a shared_ptr whose deleter the creator chooses, so that a
// buffer owned by someone else (a NumPy array, say) can be adopted and handed
// back without a copy.
class Matrix {
 public:
  Matrix() = default;

  // Cells are left uninitialised. The storage comes from table_memory.
  // A size whose bytes do not fit in a size_t is refused as any other
  // allocation too large to make (a wrapped product would allocate a few bytes).
  static Matrix uninit(std::size_t rows, std::size_t cols, Layout layout = Layout::RowMajor) {
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
      throw std::bad_alloc();
    }
    std::size_t n = rows * cols;
    double* p = nullptr;
    if (n) {
      p = static_cast<double*>(table_memory::allocate(n * sizeof(double), false));
      if (!p) throw std::bad_alloc();
    }
    return Matrix(p, rows, cols, layout,
                  std::shared_ptr<void>(p, [](void* q) { table_memory::release(q); }));
  }
  static Matrix filled(std::size_t rows, std::size_t cols, double value,
                       Layout layout = Layout::RowMajor) {
    Matrix m = uninit(rows, cols, layout);
    std::fill(m.data_, m.data_ + m.size(), value);
    return m;
  }
  // Takes `data` as storage; `owner` keeps it alive and releases it.
  static Matrix adopt(double* data, std::size_t rows, std::size_t cols, Layout layout,
                      std::shared_ptr<void> owner) {
    return Matrix(data, rows, cols, layout, std::move(owner));
  }
  // A contiguous copy of `v`: same memory order when `v` is contiguous in
  // either order (copied as one block), row-major otherwise.
  static Matrix copy_of(const MatrixView& v) {
    if (v.is_row_major() || v.is_col_major()) {
      Layout layout = v.is_row_major() ? Layout::RowMajor : Layout::ColMajor;
      Matrix m = uninit(v.rows, v.cols, layout);
      if (m.size()) std::memcpy(m.data_, v.data, m.size() * sizeof(double));
      return m;
    }
    Matrix m = uninit(v.rows, v.cols, Layout::RowMajor);
    for (std::size_t i = 0; i < v.rows; ++i)
      for (std::size_t j = 0; j < v.cols; ++j) m.data_[i * v.cols + j] = v(i, j);
    return m;
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return rows_ * cols_; }
  Layout layout() const { return layout_; }
  double* data() { return data_; }
  const double* data() const { return data_; }
  const std::shared_ptr<void>& owner() const { return owner_; }

  std::ptrdiff_t row_stride() const {
    return layout_ == Layout::RowMajor ? static_cast<std::ptrdiff_t>(cols_) : 1;
  }
  std::ptrdiff_t col_stride() const {
    return layout_ == Layout::RowMajor ? 1 : static_cast<std::ptrdiff_t>(rows_);
  }
  double& operator()(std::size_t i, std::size_t j) {
    return data_[static_cast<std::ptrdiff_t>(i) * row_stride() +
                 static_cast<std::ptrdiff_t>(j) * col_stride()];
  }
  double operator()(std::size_t i, std::size_t j) const {
    return data_[static_cast<std::ptrdiff_t>(i) * row_stride() +
                 static_cast<std::ptrdiff_t>(j) * col_stride()];
  }
  MatrixView view() const { return MatrixView{data_, rows_, cols_, row_stride(), col_stride()}; }

 private:
  Matrix(double* data, std::size_t rows, std::size_t cols, Layout layout,
         std::shared_ptr<void> owner)
      : data_(data), rows_(rows), cols_(cols), layout_(layout), owner_(std::move(owner)) {}

  double* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  Layout layout_ = Layout::RowMajor;
  std::shared_ptr<void> owner_;
};

}  // namespace dravik
