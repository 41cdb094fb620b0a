/*
 * Builds, checks, runs and serialises the k-nearest-neighbours imputer record. fitted copies the
 * training table column-major and, for gower, adds the column ranges and the categorical split.
 * impute_into validates the record, loads a knn::Search with the table and settings, then calls
 * knn::fill_missing. write_state and read_state mirror each other field by field, and read_state
 * ends with the same gower_inconsistency check that impute_into runs.
 */
#include "src/imputer/knn.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/nan_columns.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/fill.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

// metric_name and weights_name index these lists by the enums' numeric values, so each list must
// keep its enum's order.
constexpr std::array<const char*, 3> kMetricNames = {"nan_euclid", "expected_distance", "gower"};
constexpr std::array<const char*, 2> kWeightNames = {"uniform", "distance"};

// Rows per task of the column-major copy.
constexpr std::size_t kRowsPerCopyTask = 512;

// A column-major copy of `x` (any layout): the training table as the search reads it.
Matrix column_major_copy(const MatrixView& x) {
  Matrix t = Matrix::uninit(x.rows, x.cols, Layout::ColMajor);
  if (t.size() == 0) return t;
  if (x.is_col_major()) {
    std::memcpy(t.data(), x.data, t.size() * sizeof(double));
    return t;
  }
  double* out = t.data();
  const std::size_t n = x.rows;
  // Each task takes a range of rows and writes those rows of every column, so no two tasks write
  // the same cell.
  dravik::pool::for_each_range(0, n, kRowsPerCopyTask, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      double* col = out + j * n;
      for (std::size_t i = lo; i < hi; ++i) col[i] = x(i, j);
    }
  });
  return t;
}

std::string out_of_range(const char* list, std::uint64_t index, std::size_t cols) {
  return "inconsistent state: " + std::string(list) + " holds column " + std::to_string(index) +
         ", but the training table has " + std::to_string(cols) + " columns";
}

}  // namespace

std::vector<double> column_ranges(const MatrixView& x) {
  std::vector<double> ranges(x.cols);
  dravik::pool::for_each_index(0, x.cols, [&](std::size_t j) {
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    // NaN compares false both ways and is passed over.
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double v = x(i, j);
      if (v > hi) hi = v;
      if (v < lo) lo = v;
    }
    // Example: present values 2 and 5 among NaNs give 5 - 2 = 3. A column with no present value
    // gives -inf - inf = -inf, which fitted never stores because it rejects such columns first.
    ranges[j] = hi - lo;
  });
  return ranges;
}

KnnImputer KnnImputer::make(std::uint64_t k, std::string_view metric, std::string_view weights,
                            const std::optional<std::string>& encoding) {
  KnnImputer r;
  r.k = k;
  if (metric == "nan_euclid") {
    r.metric.kind = knn::Distance::NanEuclid;
  } else if (metric == "expected_distance") {
    r.metric.kind = knn::Distance::ExpectedDistance;
  } else if (metric == "gower") {
    r.metric.kind = knn::Distance::Gower;
  } else {
    throw Error(UnsupportedValue{std::string(metric), "Knn.Metric",
                                 std::span<const char* const>(kMetricNames)});
  }
  if (weights == "uniform") {
    r.weights = knn::Weights::Uniform;
  } else if (weights == "distance") {
    r.weights = knn::Weights::Distance;
  } else {
    throw Error(UnsupportedValue{std::string(weights), "Knn.Weights",
                                 std::span<const char* const>(kWeightNames)});
  }
  r.string_encoding = process_labelencoding(encoding);
  return r;
}

const char* KnnImputer::metric_name() const {
  return kMetricNames[static_cast<std::size_t>(metric.kind)];
}
const char* KnnImputer::weights_name() const {
  return kWeightNames[static_cast<std::size_t>(weights)];
}

bool KnnImputer::encoding_without_categorical_metric() const {
  return string_encoding.has_value() && metric.kind != knn::Distance::Gower;
}

KnnImputer KnnImputer::fitted(const MatrixView& x,
                              const std::optional<dravik::EncodingInfo>& info) const {
  Matrix table = column_major_copy(x);
  const MatrixView t = table.view();
  // Throws before next is built, so a failed fit yields no partial record.
  std::vector<std::uint64_t> empty = dravik::all_empty_columns(t);
  if (!empty.empty())
    throw dravik::Failure(dravik::PyKind::ValueError, dravik::all_empty_message(empty));

  KnnImputer next = *this;
  if (metric.kind == knn::Distance::Gower) {
    next.metric.gower_ranges = column_ranges(t);
    // Without encoding info, no column counts as categorical.
    std::vector<std::uint64_t> cat = info ? info->encoded_cols : std::vector<std::uint64_t>{};
    next.num_cols = dravik::numeric_columns(cat, x.cols);
    next.cat_cols = std::move(cat);
  }
  // The table moves into the record only after column_ranges has read it through t.
  next.data = std::move(table);
  next.is_fitted = true;
  return next;
}

std::string KnnImputer::gower_inconsistency() const {
  // A non-Gower metric, an unfitted Gower record (no ranges) and a record without a table have
  // nothing to check.
  if (metric.kind != knn::Distance::Gower || !metric.gower_ranges || !data) return {};
  const std::size_t m = data->cols();
  if (!cat_cols) return "inconsistent state: Gower ranges without cat_cols";
  if (!num_cols) return "inconsistent state: Gower ranges without num_cols";
  for (std::uint64_t c : *cat_cols)
    if (c >= m) return out_of_range("cat_cols", c, m);
  for (std::uint64_t c : *num_cols)
    if (c >= m) return out_of_range("num_cols", c, m);
  // The search looks up a range by column index, so there must be at least one range per column.
  // For example, 3 ranges for 4 columns gives "3 Gower ranges for a training table of 4 columns".
  if (metric.gower_ranges->size() < m) {
    return "inconsistent state: " + std::to_string(metric.gower_ranges->size()) +
           " Gower ranges for a training table of " + std::to_string(m) + " columns";
  }
  return {};
}

void KnnImputer::impute_into(const MatrixView& x, Matrix& out) const {
  if (!data) throw Error(NotFitted{});
  // A Gower record needs its ranges even when it has a table, since the search divides by them.
  if (metric.kind == knn::Distance::Gower && !metric.gower_ranges) throw Error(NotFitted{});
  // The caller has already checked the column count, so a mismatch here is an internal error.
  if (data->cols() != x.cols || out.rows() != x.rows || out.cols() != x.cols)
    throw dravik::InternalError("knn: the query table does not match the training table");
  // Runs after the null checks, so the dereferences below are reached only with both column lists
  // present and in range.
  if (std::string why = gower_inconsistency(); !why.empty()) throw dravik::InternalError(why);

  knn::Search s;
  s.train = data->data();
  s.n_train = data->rows();
  s.n_cols = data->cols();
  s.distance = metric.kind;
  if (metric.kind == knn::Distance::Gower) s.gower = {*metric.gower_ranges, *cat_cols, *num_cols};
  s.k = k;
  s.weights = weights;

  // out takes every cell of x before the search fills the missing ones.
  copy_cells(x, out);
  knn::fill_missing(s, x, out);
}

void KnnImputer::write_state(dravik::StateWriter& w) const {
  w.u64(k);
  // Each optional field is a tag followed, when set, by its value; read_state reads the same tags
  // in the same order.
  w.tag(data.has_value());
  if (data) w.array2(data->view());
  dravik::write_string_encoding(w, string_encoding);
  w.tag(cat_cols.has_value());
  if (cat_cols) w.u64_seq(*cat_cols);
  w.tag(num_cols.has_value());
  if (num_cols) w.u64_seq(*num_cols);
  w.boolean(is_fitted);
  w.u32(static_cast<std::uint32_t>(metric.kind));
  // The ranges' tag is written only for Gower, and read_state reads it only then.
  if (metric.kind == knn::Distance::Gower) {
    w.tag(metric.gower_ranges.has_value());
    if (metric.gower_ranges) w.f64_seq(*metric.gower_ranges);
  }
  w.u32(static_cast<std::uint32_t>(weights));
}

KnnImputer KnnImputer::read_state(dravik::StateReader& r) {
  KnnImputer s;
  s.k = r.u64();
  // The stored table is copied back into column-major order, the layout the search reads.
  if (r.tag()) s.data = column_major_copy(r.array2().view());
  s.string_encoding = dravik::read_string_encoding(r);
  if (r.tag()) s.cat_cols = r.u64_seq();
  if (r.tag()) s.num_cols = r.u64_seq();
  s.is_fitted = r.boolean();
  s.metric.kind = static_cast<knn::Distance>(r.variant(3));
  if (s.metric.kind == knn::Distance::Gower && r.tag()) s.metric.gower_ranges = r.f64_seq();
  s.weights = static_cast<knn::Weights>(r.variant(2));
  // Checked only once every field is read, so that a cut state reports where
  // its bytes ran out.
  if (std::string why = s.gower_inconsistency(); !why.empty()) throw dravik::StateError(why);
  return s;
}

}  // namespace tesmo
