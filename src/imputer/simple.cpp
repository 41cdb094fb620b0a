#include "src/imputer/simple.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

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

// The most frequent code among the present cells of column k; ties go to the
// smallest code so that a fit gives the same result in every run.
double column_mode(const MatrixView& x, std::size_t k) {
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double v = x(i, k);
    if (v == v) ++counts[dravik::cell_code(v)];
  }
  if (counts.empty())
    throw Error(InvalidOperation{"computing mode on empty column: " + std::to_string(k)});
  std::uint64_t best = 0, best_count = 0;
  for (const auto& [code, count] : counts) {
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

void SimpleImputer::fit_impl(const MatrixView& x,
                             const std::optional<std::vector<std::uint64_t>>& categorical) {
  fit_from_sums(x, column_sums(x), categorical);
}

void SimpleImputer::fit_checked(const MatrixView& x,
                                const std::optional<std::vector<std::uint64_t>>& categorical) {
  ColumnSums sums = column_sums(x);
  std::vector<std::uint64_t> empty;
  for (std::size_t j = 0; j < x.cols; ++j)
    if (sums.present[j] == 0) empty.push_back(j);
  if (!empty.empty())
    throw dravik::Failure(dravik::PyKind::ValueError, dravik::all_empty_message(empty));
  fit_from_sums(x, sums, categorical);
}

void SimpleImputer::fit_from_sums(const MatrixView& x, const ColumnSums& sums,
                                  const std::optional<std::vector<std::uint64_t>>& categorical) {
  const double n = static_cast<double>(x.rows);
  std::vector<double> means(x.cols);
  for (std::size_t j = 0; j < x.cols; ++j)
    means[j] = sums.sums[j] / (n - static_cast<double>(x.rows - sums.present[j]));

  if (categorical && !categorical->empty()) {
    const std::vector<std::uint64_t>& cols = *categorical;
    for (std::uint64_t k : cols)
      if (k >= x.cols) throw dravik::InternalError(index_out_of_bounds(x.cols, k));
    std::vector<double> modes(cols.size());
    std::vector<std::optional<Error>> errors(cols.size());
    dravik::pool::for_each_index(0, cols.size(), [&](std::size_t t) {
      try {
        modes[t] = column_mode(x, static_cast<std::size_t>(cols[t]));
      } catch (const Error& e) {
        errors[t] = e;
      }
    });
    for (const auto& e : errors)
      if (e) throw *e;
    for (std::size_t t = 0; t < cols.size(); ++t) means[cols[t]] = modes[t];
  }
  sample_means = std::move(means);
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
  copy_filled(x, out, fill);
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
