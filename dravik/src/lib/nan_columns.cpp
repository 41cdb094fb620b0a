#include "dravik/src/lib/nan_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <numeric>

#include "dravik/src/lib/pool.hpp"

namespace dravik {
namespace {

// Rows probed on the calling thread before going to the pool: in a typical
// training table every column has a value within the first few rows, and then
// the scan ends here without any task being spawned.
constexpr std::size_t kProbeRows = 256;
// Rows per task, and rows per step within a task between two looks at what
// the other tasks have already found.
constexpr std::size_t kTaskRows = 16384;
constexpr std::size_t kStepRows = 1024;

class Scan {
 public:
  explicit Scan(const MatrixView& m)
      : m_(m), seen_(new std::atomic<unsigned char>[m.cols]), remaining_(m.cols) {
    for (std::size_t j = 0; j < m.cols; ++j) seen_[j].store(0, std::memory_order_relaxed);
  }

  bool done() const { return remaining_.load(std::memory_order_relaxed) == 0; }

  // Looks at rows [lo, hi) of the columns not yet known to hold a value.
  void rows(std::size_t lo, std::size_t hi) {
    std::vector<std::size_t> pending;
    pending.reserve(m_.cols);
    for (std::size_t a = lo; a < hi; a += kStepRows) {
      if (done()) return;
      const std::size_t b = std::min(hi, a + kStepRows);
      pending.clear();
      for (std::size_t j = 0; j < m_.cols; ++j)
        if (!seen_[j].load(std::memory_order_relaxed)) pending.push_back(j);
      for (std::size_t j : pending)
        if (has_value(j, a, b) && !seen_[j].exchange(1, std::memory_order_relaxed))
          remaining_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  std::vector<std::uint64_t> empty_columns() const {
    std::vector<std::uint64_t> out;
    for (std::size_t j = 0; j < m_.cols; ++j)
      if (!seen_[j].load(std::memory_order_relaxed)) out.push_back(j);
    return out;
  }

 private:
  bool has_value(std::size_t j, std::size_t lo, std::size_t hi) const {
    const std::ptrdiff_t step = m_.row_stride;
    const double* p = m_.data + static_cast<std::ptrdiff_t>(j) * m_.col_stride +
                      static_cast<std::ptrdiff_t>(lo) * step;
    for (std::size_t i = lo; i < hi; ++i, p += step) {
      const double v = *p;
      if (v == v) return true;  // anything but NaN, infinities included
    }
    return false;
  }

  MatrixView m_;
  std::unique_ptr<std::atomic<unsigned char>[]> seen_;
  std::atomic<std::size_t> remaining_;
};

}  // namespace

std::vector<std::uint64_t> all_empty_columns(const MatrixView& m) {
  if (m.rows == 0) {
    std::vector<std::uint64_t> all(m.cols);
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    return all;
  }
  if (m.cols == 0) return {};

  Scan scan(m);
  const std::size_t probe = std::min(m.rows, kProbeRows);
  scan.rows(0, probe);
  if (!scan.done() && probe < m.rows) {
    pool::for_each_range(probe, m.rows, kTaskRows,
                         [&](std::size_t lo, std::size_t hi) { scan.rows(lo, hi); });
  }
  return scan.empty_columns();
}

std::string all_empty_message(const std::vector<std::uint64_t>& columns) {
  std::string list = "[";
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (k) list += ", ";
    list += std::to_string(columns[k]);
  }
  list += "]";
  return "The following columns contain only NaNs can " + list;
}

}  // namespace dravik
