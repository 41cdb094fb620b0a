/*
 * Imputes each column with its own support-vector model: epsilon-SVR for numeric columns and C-SVC
 * for categorical ones. Each model learns from the rows where its column is present, with the
 * mean/mode-filled table as features. Fitting builds a new imputer: it fits the initial filler
 * with the all-missing check, trains the columns in parallel, then raises any refusal in column
 * order. Imputing starts `out` as the initial fill, predicts every column that has missing cells
 * from that fill, and only then writes the predictions. The state is written field by field in the
 * order read_state reads it back.
 */
#include "src/imputer/svm.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/utils/errors.hpp"

namespace tesmo {
namespace {

using dravik::Matrix;
using dravik::MatrixView;

// Positions are the kernel codes kept in `kernel`. make searches only the first four names, so it
// never picks "precomputed" (code 4).
constexpr std::array<const char*, 5> kKernelNames = {"linear", "polynomial", "rbf", "sigmoid",
                                                     "precomputed"};
// The order the option's error message lists them in.
constexpr std::array<const char*, 4> kKernelOptions = {"linear", "rbf", "sigmoid", "polynomial"};

// Rows predicted by one task: a prediction costs a pass over every support
// vector, so even short runs of rows are worth spreading.
constexpr std::size_t kRowsPerPredictTask = 16;

// A one-column view of column c that shares x's storage and row stride.
MatrixView column_of(const MatrixView& x, std::size_t c) {
  return {x.data + static_cast<std::ptrdiff_t>(c) * x.col_stride, x.rows, 1, x.row_stride, 1};
}

bool has_missing(const MatrixView& column) {
  for (std::size_t r = 0; r < column.rows; ++r)
    if (std::isnan(column(r, 0))) return true;
  return false;
}

}  // namespace

// Builds sparse rows from the rows whose target NaN-ness equals `missing`, skipping column t and
// numbering the other columns from 1 without a gap. For t = 2 of 4 columns, columns 0, 1 and 3
// become features 1, 2 and 3.
svm::Problem create_problem(const MatrixView& features, std::size_t t, const MatrixView& target,
                            bool missing) {
  if (t >= features.cols || target.rows != features.rows)
    throw dravik::InternalError("create_problem: target column " + std::to_string(t) +
                                " is not a column of the feature matrix");
  // Feature indices are LIBSVM's int.
  if (features.cols - 1 > static_cast<std::size_t>(INT_MAX))
    throw dravik::Failure(dravik::PyKind::ValueError, "too many columns for LIBSVM");
  // Counting first makes the reservations of row starts and targets exact.
  std::size_t taken = 0;
  for (std::size_t r = 0; r < target.rows; ++r) taken += std::isnan(target(r, 0)) == missing;

  svm::Problem p;
  p.starts.reserve(taken);
  p.nodes.reserve(taken * features.cols);  // at most cols - 1 features and the end node per row
  if (!missing) p.y.reserve(taken);
  for (std::size_t r = 0; r < target.rows; ++r) {
    const double y = target(r, 0);
    if (std::isnan(y) != missing) continue;
    p.begin_row();
    for (std::size_t j = 0; j < features.cols; ++j) {
      if (j == t) continue;
      const double v = features(r, j);
      // Neither zero (of either sign) nor NaN gets a node.
      if (v < 0.0 || v > 0.0) p.add_node(static_cast<std::int32_t>(j < t ? j + 1 : j), v);
    }
    p.end_row();
    // With missing = false every taken target is present; with missing = true none is, so y stays
    // empty and the rows serve only for prediction.
    if (!std::isnan(y)) p.y.push_back(y);
  }
  return p;
}

const char* SVMImputer::kernel_name(std::uint32_t code) { return kKernelNames.at(code); }

SVMImputer SVMImputer::make(const std::string& lowered_kernel,
                            const std::optional<std::string>& encoding) {
  svm::quiet();
  SVMImputer s;
  auto it = std::find(kKernelNames.begin(), kKernelNames.begin() + 4, lowered_kernel);
  if (it == kKernelNames.begin() + 4)
    throw Error(UnsupportedValue{lowered_kernel, "SVM.Kernel",
                                 std::span<const char* const>(kKernelOptions)});
  s.kernel = static_cast<std::uint32_t>(it - kKernelNames.begin());
  s.string_encoding = process_labelencoding(encoding);
  s.init.string_encoding = s.string_encoding;
  return s;
}

// The kernel refusal is returned rather than thrown, so no exception leaves a parallel task;
// fitted decides which refusal to raise. The binary search relies on num_cols being sorted.
SVMImputer::ColumnResult SVMImputer::fit_model(std::size_t c, const MatrixView& x,
                                               const MatrixView& filled,
                                               const svm::Trainer& trainer) const {
  const bool numeric =
      cat_cols.empty() || std::binary_search(num_cols.begin(), num_cols.end(), std::uint64_t{c});
  const svm::Parameters param =
      svm::column_parameters(numeric ? svm::kEpsilonSvr : svm::kCSvc, kernel);
  const svm::Problem problem = create_problem(filled, c, column_of(x, c), false);
  if (auto refusal = trainer.check(problem, param)) return {std::nullopt, std::move(*refusal)};
  return {trainer.train(problem, param), {}};
}

// Everything is built in `next`, so a throw leaves `*this` unchanged.
SVMImputer SVMImputer::fitted(const MatrixView& x,
                              const std::optional<std::vector<std::uint64_t>>& encoded_cols,
                              const svm::Trainer& trainer) const {
  SVMImputer next;
  next.string_encoding = string_encoding;
  next.kernel = kernel;
  if (encoded_cols) next.cat_cols = *encoded_cols;
  next.num_cols = dravik::numeric_columns(next.cat_cols, x.cols);

  next.init = init;
  std::optional<std::vector<std::uint64_t>> categorical;
  if (!next.cat_cols.empty()) categorical = next.cat_cols;
  // Throws for any all-missing column before a model is trained or a mode is used.
  next.init.fit_checked(x, categorical);

  // Only a restored state can hold this kernel. LIBSVM's precomputed kernel
  // takes each row's first node as the sample's serial number into a kernel
  // matrix, and would index past the rows built here.
  if (kernel == svm::kPrecomputed)
    throw dravik::Failure(dravik::PyKind::ValueError,
                          "SVM kernel \"precomputed\" cannot be fitted: it needs a kernel matrix "
                          "indexed by sample serial numbers, which this imputer does not build; "
                          "use \"linear\", \"polynomial\", \"rbf\" or \"sigmoid\"");

  // Missing cells become fill values here, so every row that has a present target also has a
  // complete feature row.
  const Matrix filled = next.init.impute(x);
  const MatrixView features = filled.view();
  std::vector<ColumnResult> results(x.cols);
  dravik::pool::for_each_index(
      0, x.cols, [&](std::size_t c) { results[c] = next.fit_model(c, x, features, trainer); });

  next.models.reserve(x.cols);
  // Refusals are raised in column order, so the lowest failing column is reported whatever the
  // thread timing.
  for (std::size_t c = 0; c < x.cols; ++c) {
    if (!results[c].model) throw Error(SvmTrainingFailure{c, std::move(results[c].error)});
    next.models.push_back(std::move(*results[c].model));
  }
  next.is_fitted = true;
  return next;
}

// Models are not refitted; the models and the initial fill from the last fit are used as they
// stand.
void SVMImputer::impute_into(const MatrixView& x, Matrix& out) const {
  const std::size_t m = x.cols;
  if (models.size() != m)
    throw dravik::InternalError("SVM imputer holds " + std::to_string(models.size()) +
                                " models for a table of " + std::to_string(m) + " columns");
  // Without this check, a missing cell beyond the fill values would surface from init.impute_into
  // as an InternalError instead of a ValueError.
  if (init.sample_means && init.sample_means->size() < m)
    throw dravik::Failure(dravik::PyKind::ValueError,
                          "The initial fill holds " + std::to_string(init.sample_means->size()) +
                              " column statistics, but the table has " + std::to_string(m) +
                              " columns");
  // `out` starts as the initial fill; the features are read from it until
  // every prediction is made, and only then are the predictions written.
  init.impute_into(x, out);
  const MatrixView filled = out.view();

  // Only columns with a missing cell get a predictor and a problem. The predictors are built one
  // after another before the parallel step.
  std::vector<std::size_t> targets;
  for (std::size_t c = 0; c < m; ++c)
    if (has_missing(column_of(x, c))) targets.push_back(c);
  std::vector<std::unique_ptr<svm::Predictor>> predictors(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k)
    predictors[k] = std::make_unique<svm::Predictor>(models[targets[k]]);

  std::vector<std::vector<double>> predictions(targets.size());
  dravik::pool::for_each_index(0, targets.size(), [&](std::size_t k) {
    const svm::Problem problem = create_problem(filled, targets[k], column_of(x, targets[k]), true);
    std::vector<double>& values = predictions[k];
    values.resize(problem.rows());
    const svm::Predictor& predictor = *predictors[k];
    // Rows of one column are split into runs of kRowsPerPredictTask, so a single wide column still
    // spreads over the pool.
    dravik::pool::for_each_range(0, problem.rows(), kRowsPerPredictTask,
                                 [&](std::size_t lo, std::size_t hi) {
                                   for (std::size_t i = lo; i < hi; ++i)
                                     values[i] = predictor.predict(problem.row(i));
                                 });
  });

  // create_problem took the missing rows in ascending order, so the i-th prediction belongs to the
  // i-th missing row met here.
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const std::size_t c = targets[k];
    std::size_t i = 0;
    for (std::size_t r = 0; r < x.rows; ++r)
      if (std::isnan(x(r, c))) out(r, c) = predictions[k][i++];
  }
}

// The order of these writes is the format, and read_state must read in the same order: models,
// encoding, categorical and numeric columns, the nested filler, is_fitted, then kernel.
void SVMImputer::write_state(dravik::StateWriter& w) const {
  w.u64(models.size());
  for (const svm::Model& model : models) svm::write_model(w, model);
  dravik::write_string_encoding(w, string_encoding);
  w.u64_seq(cat_cols);
  w.u64_seq(num_cols);
  init.write_state(w);
  w.boolean(is_fitted);
  w.u32(kernel);
}

SVMImputer SVMImputer::read_state(dravik::StateReader& r) {
  SVMImputer s;
  s.models = r.seq<svm::Model>([&] { return svm::read_model(r); });
  s.string_encoding = dravik::read_string_encoding(r);
  s.cat_cols = r.u64_seq();
  s.num_cols = r.u64_seq();
  s.init = SimpleImputer::read_state(r);
  s.is_fitted = r.boolean();
  s.kernel = r.u32();
  // An unknown code is rejected here, so kernel_name and training never get a code beyond the
  // table.
  if (s.kernel >= svm::kKernelCount) throw dravik::StateError(svm::unknown_kernel_text(s.kernel));
  return s;
}

}  // namespace tesmo
