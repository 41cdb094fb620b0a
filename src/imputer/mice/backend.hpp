// The per-column models of the chained-equations imputer: least-squares
// regression, ridge regression, a one-vs-rest least-squares classifier and
// predictive mean matching, behind one tagged type, `Solver`.
//
// The code: linalg.cpp (CBLAS and LAPACK plumbing, least squares),
// regression.cpp (the three regressions, argmax), pmm.cpp (predictive mean
// matching), backend.cpp (the dispatch of `Solver` and its state bytes).
//
// Models take matrices of any layout (rows are samples) and report failures
// by throwing `Error`; a coefficient width that does not match the input at
// predict (only a hand-made state can carry one) is an InternalError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/utils/xoshiro.hpp"

namespace tesmo::mice {

using dravik::Matrix;
using dravik::MatrixView;

// A row-major matrix of weights, one row per class.
struct Weights {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  MatrixView view() const {
    return {data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
};

// The minimum-norm least-squares solution w of a·w ≈ t (dgelsd, rcond -1).
// Throws Error(LeastSquaresFailure) when LAPACK fails or the row counts differ.
std::vector<double> least_squares(const MatrixView& a, std::span<const double> t);

// The text of a LAPACK return code other than 0.
std::string lapack_error_text(int info);

// x with a column of ones in front: n x (p + 1).
Matrix add_bias_column(const MatrixView& x, dravik::Layout layout = dravik::Layout::RowMajor);

// Index and value of the largest element under the IEEE 754 total order
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN); ties go to the last
// index. Throws Error(InvalidOperation) for an empty sequence.
std::pair<std::size_t, double> argmax(std::span<const double> v);

struct LinearRegression {
  // With `bias` the intercept comes first. Absent until the first fit.
  std::optional<std::vector<double>> coefficients;
  bool bias = true;

  // A failed fit keeps the previous coefficients.
  void fit(const MatrixView& x, std::span<const double> y);
  std::vector<double> predict(const MatrixView& x) const;
};

// One-vs-rest least squares on the labels 0 .. n_classes - 1 (targets
// truncated to unsigned codes); no logistic function is applied.
struct LogisticRegression {
  std::optional<Weights> coefficients;  // one row per class
  std::uint64_t n_classes = 0;
  bool bias = true;

  // A failed fit still stores n_classes and the weights of the classes that
  // were solved (zeros elsewhere).
  void fit(const MatrixView& x, std::span<const double> y);
  std::vector<double> predict(const MatrixView& x) const;
};

// Ridge regression through the singular value decomposition of the centred
// input; the intercept carries the mean.
struct Ridge {
  double alpha = 1.0;
  std::optional<std::vector<double>> coefficients;
  bool bias = true;

  void fit(const MatrixView& x, std::span<const double> y);
  std::vector<double> predict(const MatrixView& x) const;
};

class Solver;

// Predictive mean matching: an inner regression predicts, and each row takes
// an observed value drawn among the `n_neighbors` observed values nearest to
// that prediction.
class PMM {
 public:
  // A model at the generator's start state; `model` is the inner regression.
  PMM(std::uint64_t n_neighbors, Solver model);
  // "linear" or "ridge" (lowercased first); "ridge" needs `alpha`. Throws
  // Error(UnsupportedValue) otherwise.
  static PMM make(std::uint64_t n_neighbors, std::string_view backend, std::optional<double> alpha);

  // Copies carry the source's current generator state; each has its own lock.
  PMM(const PMM& other);
  PMM(PMM&& other) noexcept;
  PMM& operator=(const PMM& other);
  PMM& operator=(PMM&& other) noexcept;
  ~PMM();

  // The pool becomes the non-NaN targets first, whatever the inner fit does.
  void fit(const MatrixView& x, std::span<const double> y);
  // Draws advance the generator, under this model's lock.
  std::vector<double> predict(const MatrixView& x) const;
  // One element drawn uniformly; NaN for an empty sequence.
  double sample(std::span<const double> values) const;

  std::uint64_t n_neighbors = 5;
  std::optional<std::vector<double>> pool;  // the observed targets of the last fit
  const Solver& model() const { return *model_; }
  Solver& model() { return *model_; }
  std::array<std::uint64_t, 4> sampler_state() const;

 private:
  std::unique_ptr<Solver> model_;
  mutable std::mutex lock_;
  mutable Xoshiro256pp sampler_;
};

// Variant order is the variant index of the state bytes.
class Solver {
 public:
  using Model = std::variant<LinearRegression, LogisticRegression, PMM, Ridge>;

  Solver() = default;
  Solver(LinearRegression m) : model(std::move(m)) {}
  Solver(LogisticRegression m) : model(std::move(m)) {}
  Solver(PMM m) : model(std::move(m)) {}
  Solver(Ridge m) : model(std::move(m)) {}

  void fit(const MatrixView& x, std::span<const double> y);
  std::vector<double> predict(const MatrixView& x) const;

  // Variant index, then the model's fields; a PMM's generator is not written.
  void write_state(dravik::StateWriter& w) const;
  // A PMM read back starts its generator again. PMM records nested deeper
  // than kMaxPmmNesting fail like any other damaged state.
  static Solver read_state(dravik::StateReader& r);
  static constexpr int kMaxPmmNesting = 64;

  Model model;
};

}  // namespace tesmo::mice
