#include "src/imputer/simple.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/nan_columns.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/fill.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

std::string index_out_of_bounds(std::size_t len, std::size_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

// Codes of a label-encoded column are 0..K-1 with K at most the row count, so
// they are counted in a table indexed by code; a code beyond it (a column of
// other numbers, a state read back) is counted in a map. Each block of rows
// counts on its own, and the blocks' counts are added up.
constexpr std::size_t kDenseCodesMin = 1024;
constexpr std::size_t kModeBlockRows = 65536;

struct CodeCounts {
  std::vector<std::uint64_t> dense;
  std::unordered_map<std::uint64_t, std::uint64_t> sparse;
  std::uint64_t present = 0;

  void count(const MatrixView& x, std::size_t k, std::size_t lo, std::size_t hi,
             std::size_t dense_max) {
    // The table and the count in locals: stores into the table could
    // otherwise alias them, and every cell would reload them.
    // (The row stride too: a count is unsigned, of the stride's own width.)
    std::uint64_t* table = dense.data();
    double limit = static_cast<double>(dense.size());
    std::uint64_t seen = 0;
    const std::ptrdiff_t rs = x.row_stride;
    const double* cell = x.data + static_cast<std::ptrdiff_t>(k) * x.col_stride;
    for (std::size_t i = lo; i < hi; ++i) {
      const double v = cell[static_cast<std::ptrdiff_t>(i) * rs];
      if (v != v) continue;
      ++seen;
      // A code within the table: cell_code is then the truncation, which a
      // signed conversion gives (-0.0 and fractions below 1 are code 0).
      if (v >= 0.0 && v < limit) [[likely]] {
        ++table[static_cast<std::size_t>(static_cast<std::int64_t>(v))];
        continue;
      }
      count_other(dravik::cell_code(v), dense_max);
      table = dense.data();
      limit = static_cast<double>(dense.size());
    }
    present += seen;
  }

  // A code beyond the table: counted there once the table has grown to
  // hold it (up to dense_max), else in the map. Out of the loop above, which
  // keeps all it uses in registers.
  [[gnu::noinline]] void count_other(std::uint64_t code, std::size_t dense_max) {
    if (code < dense.size()) {
      ++dense[code];
    } else if (code < dense_max) {
      dense.resize(std::min<std::uint64_t>(
          dense_max, std::max<std::uint64_t>(code + 1, 2 * dense.size() + 64)));
      ++dense[code];
    } else {
      ++sparse[code];
    }
  }

  void add(const CodeCounts& o) {
    present += o.present;
    if (dense.size() < o.dense.size()) dense.resize(o.dense.size());
    for (std::size_t c = 0; c < o.dense.size(); ++c) dense[c] += o.dense[c];
    for (const auto& [code, n] : o.sparse) sparse[code] += n;
  }
};

// The most frequent code among the present cells of column k; ties go to the
// smallest code so that a fit gives the same result in every run. `present`
// gets the count of present cells, also when the column has none and the
// mode fails.
double column_mode(const MatrixView& x, std::size_t k, std::uint64_t& present) {
  const std::size_t nblocks = (x.rows + kModeBlockRows - 1) / kModeBlockRows;
  CodeCounts counts;
  if (nblocks <= 1) {
    counts.count(x, k, 0, x.rows, std::max(x.rows, kDenseCodesMin));
  } else {
    // The same bound in every block, so that a code is counted in the table
    // of every block or in the map of every block; it also bounds the tables
    // a column of mostly distinct codes makes.
    const std::size_t dense_max = std::max(kModeBlockRows, kDenseCodesMin);
    std::vector<CodeCounts> blocks(nblocks);
    dravik::pool::for_each_index(0, nblocks, [&](std::size_t b) {
      const std::size_t lo = b * kModeBlockRows;
      blocks[b].count(x, k, lo, std::min(x.rows, lo + kModeBlockRows), dense_max);
    });
    for (const CodeCounts& b : blocks) counts.add(b);
  }
  present = counts.present;
  if (!counts.present)
    throw Error(InvalidOperation{"computing mode on empty column: " + std::to_string(k)});
  // Every code in the table is smaller than every code in the map, so a tie
  // between the two goes to the table.
  std::uint64_t best = 0, best_count = 0;
  for (std::size_t code = 0; code < counts.dense.size(); ++code) {
    if (counts.dense[code] > best_count) {
      best = code;
      best_count = counts.dense[code];
    }
  }
  for (const auto& [code, count] : counts.sparse) {
    if (count > best_count || (count == best_count && code < best)) {
      best = code;
      best_count = count;
    }
  }
  return static_cast<double>(best);
}

bool has_missing(const MatrixView& x, std::size_t c0) {
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = c0; j < x.cols; ++j)
      if (std::isnan(x(i, j))) return true;
  return false;
}

}  // namespace

SimpleImputer SimpleImputer::make(const std::optional<std::string>& encoding) {
  SimpleImputer s;
  s.string_encoding = process_labelencoding(encoding);
  return s;
}

namespace {

// The modes of the listed columns, each with its error (an empty column).
struct Modes {
  std::vector<double> values;
  std::vector<std::optional<Error>> errors;
  std::vector<std::uint64_t> present;
};

Modes column_modes(const MatrixView& x, const std::vector<std::uint64_t>& cols) {
  Modes m{std::vector<double>(cols.size()), std::vector<std::optional<Error>>(cols.size()),
          std::vector<std::uint64_t>(cols.size(), 0)};
  dravik::pool::for_each_index(0, cols.size(), [&](std::size_t t) {
    try {
      m.values[t] = column_mode(x, static_cast<std::size_t>(cols[t]), m.present[t]);
    } catch (const Error& e) {
      m.errors[t] = e;
    }
  });
  return m;
}

// The sums of every column and the modes of the categorical ones, in one
// parallel step: neither needs the other, and a column's sum is a chain of
// additions that leaves most of the pool idle while it runs. The sum of a
// categorical column is never used: where the table is column-major it is
// not computed, and the column's count of present cells comes from its mode.
std::pair<ColumnSums, Modes> sums_and_modes(
    const MatrixView& x, const std::optional<std::vector<std::uint64_t>>& categorical) {
  std::pair<ColumnSums, Modes> out;
  if (!categorical || categorical->empty()) {
    out.first = column_sums(x);
    return out;
  }
  for (std::uint64_t k : *categorical)
    if (k >= x.cols) throw dravik::InternalError(index_out_of_bounds(x.cols, k));
  dravik::pool::for_each_index(0, 2, [&](std::size_t part) {
    if (part == 0) {
      out.first = column_sums(x, *categorical);
    } else {
      out.second = column_modes(x, *categorical);
    }
  });
  for (std::size_t t = 0; t < categorical->size(); ++t)
    out.first.present[(*categorical)[t]] = out.second.present[t];
  return out;
}

// The means, with the modes in the categorical columns.
std::vector<double> fill_values_of(const MatrixView& x, const ColumnSums& sums,
                                   const std::optional<std::vector<std::uint64_t>>& categorical,
                                   const Modes& modes) {
  const double n = static_cast<double>(x.rows);
  std::vector<double> means(x.cols);
  for (std::size_t j = 0; j < x.cols; ++j)
    means[j] = sums.sums[j] / (n - static_cast<double>(x.rows - sums.present[j]));

  if (categorical && !categorical->empty()) {
    const std::vector<std::uint64_t>& cols = *categorical;
    for (const auto& e : modes.errors)
      if (e) throw *e;
    for (std::size_t t = 0; t < cols.size(); ++t) means[cols[t]] = modes.values[t];
  }
  return means;
}

}  // namespace

void SimpleImputer::fit_impl(const MatrixView& x,
                             const std::optional<std::vector<std::uint64_t>>& categorical) {
  auto [sums, modes] = sums_and_modes(x, categorical);
  sample_means = fill_values_of(x, sums, categorical, modes);
}

void SimpleImputer::fit_checked(const MatrixView& x,
                                const std::optional<std::vector<std::uint64_t>>& categorical) {
  auto [sums, modes] = sums_and_modes(x, categorical);
  // An all-missing column is reported as such, before the error its mode gave.
  std::vector<std::uint64_t> empty;
  for (std::size_t j = 0; j < x.cols; ++j)
    if (sums.present[j] == 0) empty.push_back(j);
  if (!empty.empty())
    throw dravik::Failure(dravik::PyKind::ValueError, dravik::all_empty_message(empty));
  sample_means = fill_values_of(x, sums, categorical, modes);
}

Matrix SimpleImputer::impute(const MatrixView& x) const {
  Matrix out = Matrix::uninit(x.rows, x.cols, Layout::RowMajor);
  impute_into(x, out);
  return out;
}

void SimpleImputer::impute_into(const MatrixView& x, Matrix& out) const {
  if (out.rows() != x.rows || out.cols() != x.cols) {
    throw Error(ShapeMismatch{"incompatible shapes: (" + std::to_string(x.rows) + ", " +
                              std::to_string(x.cols) + ") into (" + std::to_string(out.rows()) +
                              ", " + std::to_string(out.cols()) + ")"});
  }
  copy_filled(x, out, fill_values(x));
}

std::vector<double> SimpleImputer::fill_values(const MatrixView& x) const {
  const std::size_t known = sample_means ? std::min(sample_means->size(), x.cols) : 0;
  if (known < x.cols && has_missing(x, known)) {
    if (!sample_means) throw Error(NotFitted{});
    // A caller that compares column counts first never gets here.
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = known; j < x.cols; ++j)
        if (std::isnan(x(i, j)))
          throw dravik::InternalError(index_out_of_bounds(sample_means->size(), j));
  }
  // Columns without a fill value hold no missing cell, so NaN there is never used.
  std::vector<double> fill(x.cols, std::numeric_limits<double>::quiet_NaN());
  if (known) std::copy(sample_means->begin(), sample_means->begin() + known, fill.begin());
  return fill;
}

void SimpleImputer::write_state(dravik::StateWriter& w) const {
  w.tag(sample_means.has_value());
  if (sample_means) w.f64_seq(*sample_means);
  dravik::write_string_encoding(w, string_encoding);
  w.boolean(is_fitted);
}

SimpleImputer SimpleImputer::read_state(dravik::StateReader& r) {
  SimpleImputer s;
  if (r.tag()) s.sample_means = r.f64_seq();
  s.string_encoding = dravik::read_string_encoding(r);
  s.is_fitted = r.boolean();
  return s;
}

}  // namespace tesmo
