// The SVM imputer: one support vector machine per column, trained on the
// rows where that column is present with every other column as features
// (missing features mean/mode-filled first). Label-encoded columns are
// classification (C-SVC), all others regression (epsilon-SVR).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/simple.hpp"
#include "src/imputer/svm_trainer.hpp"

namespace tesmo {

// The training (missing = false) or prediction (missing = true) problem of
// target column t: the rows r where target(r, 0) is present (or missing), in
// row order; their features are the columns of `features` other than t,
// numbered from 1 in column order, with no node for a zero of either sign or
// a NaN; the labels are the present target values. t must be a column of
// `features`, and `target` a column of features.rows values.
svm::Problem create_problem(const dravik::MatrixView& features, std::size_t t,
                            const dravik::MatrixView& target, bool missing);

struct SVMImputer {
  std::vector<svm::Model> models;  // one per column of the last fit, in column order
  std::optional<dravik::StringEncoding> string_encoding;
  std::vector<std::uint64_t> cat_cols;  // label-encoded columns of the last fit, ascending
  std::vector<std::uint64_t> num_cols;  // every other column, ascending
  SimpleImputer init;                   // the initial mean/mode fill
  bool is_fitted = false;
  std::uint32_t kernel = svm::kLinear;

  // Kernel names as the `kernel` option spells them, by code.
  static const char* kernel_name(std::uint32_t code);

  // A new imputer. Switches LIBSVM's output off first, then checks
  // `lowered_kernel` ("linear", "polynomial", "rbf", "sigmoid") and then
  // `encoding`; either refusal throws Error(UnsupportedValue).
  static SVMImputer make(const std::string& lowered_kernel,
                         const std::optional<std::string>& encoding);

  // The record after a fit on `x`; `encoded_cols` is the conversion's list of
  // label-encoded columns, absent for a table that needed no conversion.
  // Every column is trained (in parallel); the first failing column in column
  // order is thrown as Error(SvmTrainingFailure). Throws the all-missing-column
  // Failure(ValueError) first, and Failure(ValueError) for a precomputed
  // kernel, which the problems built here cannot feed. This record is never
  // changed.
  SVMImputer fitted(const dravik::MatrixView& x,
                    const std::optional<std::vector<std::uint64_t>>& encoded_cols,
                    const svm::Trainer& trainer = svm::libsvm_trainer()) const;

  // The model of column c, trained on `x` (the converted table) with
  // features from `filled` (its initial fill); the refusal text otherwise.
  struct ColumnResult {
    std::optional<svm::Model> model;
    std::string error;
  };
  ColumnResult fit_model(std::size_t c, const dravik::MatrixView& x,
                         const dravik::MatrixView& filled, const svm::Trainer& trainer) const;

  // Writes `x` into `out` (same shape, any layout) with every missing cell of
  // column c set to models[c]'s prediction from the initially filled row.
  // The column count must equal models.size() (the caller checks it). Throws
  // Failure(ValueError) for a restored state that cannot serve this table
  // (too few fill values, a model LIBSVM cannot predict from), before any
  // prediction; Error(NotFitted) when the filler has no fill values and `x`
  // has a missing cell.
  void impute_into(const dravik::MatrixView& x, dravik::Matrix& out) const;

  // The state: models, string_encoding, cat_cols, num_cols, init, is_fitted,
  // kernel. read_state throws dravik::StateError.
  void write_state(dravik::StateWriter& w) const;
  static SVMImputer read_state(dravik::StateReader& r);

  bool operator==(const SVMImputer&) const = default;
};

}  // namespace tesmo
