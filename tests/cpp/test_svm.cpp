// The SVM imputer and its trainer layer, driven without an interpreter: the
// training problems, the gamma rule, what a failed fit leaves, the model
// record and its state, and prediction from restored models.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/svm.hpp"
#include "src/imputer/svm_trainer.hpp"
#include "src/utils/errors.hpp"

#include "tests/cpp/helpers.hpp"

namespace tesmo {
namespace {

using tesmo_test::bytes_of;
using tesmo_test::kNaN;
using tesmo_test::row_major;

// A one-column view of column c of a row-major table: it starts c cells in and steps by the row
// length from row to row.
dravik::MatrixView column(const std::vector<double>& d, std::size_t rows, std::size_t cols,
                          std::size_t c) {
  return {d.data() + c, rows, 1, static_cast<std::ptrdiff_t>(cols), 1};
}

// Restores an SVMImputer from its state bytes through the shared test helper.
constexpr auto read_back = &tesmo_test::read_back<SVMImputer>;

// Collects a problem row's (index, value) nodes, walking until the node whose index is -1, which
// ends every LIBSVM row.
std::vector<std::pair<int, double>> nodes_of(const svm::Problem& p, std::size_t row) {
  std::vector<std::pair<int, double>> out;
  for (const svm_node* n = p.row(row); n->index != -1; ++n) out.emplace_back(n->index, n->value);
  return out;
}

// Four columns, no zero and no missing cell.
const std::vector<double> kDense = {1.0, 2.0, 3.0, 4.5,  //
                                    2.0, 1.5, 4.0, 5.0,  //
                                    3.0, 3.5, 2.5, 6.0,  //
                                    4.0, 4.0, 5.5, 7.5,  //
                                    5.0, 2.5, 6.0, 9.0};

class Svm : public ::testing::Test {
 protected:
  // Every test of this fixture starts with LIBSVM's output silenced.
  void SetUp() override { svm::quiet(); }
};

// ---- silence ---------------------------------------------------------------------

std::vector<std::uint8_t> model_bytes(const svm::Model& m) {
  // A counting pass sizes the buffer, and a second pass writes the model record into it.
  dravik::StateWriter counter;
  svm::write_model(counter, m);
  std::vector<std::uint8_t> out(counter.written());
  dravik::StateWriter w(out.data());
  svm::write_model(w, m);
  return out;
}

// On this small, badly scaled problem the solver stops at its iteration limit
// (about two seconds) and LIBSVM says so with its own fprintf to stderr.
[[noreturn]] void train_before_and_after_quiet() {
  // Four rows, two columns, with the target in column 0.
  const std::vector<double> d = {88, 86, 97, 120, 96, 123, 95, 102};
  const svm::Problem p = create_problem(row_major(d, 4, 2), 0, column(d, 4, 2, 0), false);
  const svm::Parameters param = svm::column_parameters(svm::kEpsilonSvr, svm::kPolynomial);
  // Replacing the print function silences the progress lines only. The warning about the iteration
  // limit still reaches stderr during the first training.
  svm_set_print_string_function([](const char*) {});  // the progress lines go through here
  const svm::Model loud = svm::libsvm_trainer().train(p, param);
  std::fputs("quiet from here\n", stderr);
  svm::quiet();
  const svm::Model quiet = svm::libsvm_trainer().train(p, param);
  std::fputs("stderr itself still writes\n", stderr);
  // The exit code is 0 only when silencing left the model's bytes unchanged.
  std::exit(model_bytes(loud) == model_bytes(quiet) ? 0 : 1);
}

TEST(SvmQuiet, LibsvmsOwnWarningIsSilencedAndTheModelIsUnchanged) {
  // The process must not be quiet yet: a fresh one, not a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern anchors the whole of stderr: one warning from the loud training, then the two
  // marker lines with no second warning between them. So quiet() suppressed the warning of the
  // second training.
  EXPECT_EXIT(train_before_and_after_quiet(), ::testing::ExitedWithCode(0),
              "^\nWARNING: reaching max number of iterations\nquiet from here\n"
              "stderr itself still writes\n$");
}

// ---- training problems ---------------------------------------------------------

TEST_F(Svm, ProblemNumbersFeaturesAroundTheTargetAndSkipsZerosAndNaN) {
  // target column 1; row 1 has its target missing
  std::vector<double> d = {1.0,  10.0, 0.0,  -2.0,  //
                           3.0,  kNaN, 4.0,  5.0,   //
                           -0.0, 20.0, kNaN, 6.0};
  // The last argument false asks for training rows: only rows whose target is present, with y
  // holding the targets. Features are numbered from 1 with the target column left out, so columns
  // 0, 2 and 3 become indices 1, 2 and 3. Zero, -0.0 and NaN cells get no node.
  svm::Problem train = create_problem(row_major(d, 3, 4), 1, column(d, 3, 4, 1), false);
  ASSERT_EQ(train.rows(), 2u);
  EXPECT_EQ(train.y, (std::vector<double>{10.0, 20.0}));
  EXPECT_EQ(nodes_of(train, 0), (std::vector<std::pair<int, double>>{{1, 1.0}, {3, -2.0}}));
  EXPECT_EQ(nodes_of(train, 1), (std::vector<std::pair<int, double>>{{3, 6.0}}));
  // max_index is the highest feature index in any row.
  EXPECT_EQ(train.max_index(), 3);

  // true asks for the rows whose target is missing, the ones to predict; they carry no y.
  svm::Problem predict = create_problem(row_major(d, 3, 4), 1, column(d, 3, 4, 1), true);
  ASSERT_EQ(predict.rows(), 1u);
  EXPECT_TRUE(predict.y.empty());
  EXPECT_EQ(nodes_of(predict, 0),
            (std::vector<std::pair<int, double>>{{1, 3.0}, {2, 4.0}, {3, 5.0}}));
}

TEST_F(Svm, OneColumnProblemHasRowsWithoutNodes) {
  std::vector<double> d = {1.0, kNaN, 3.0};
  svm::Problem p = create_problem(row_major(d, 3, 1), 0, column(d, 3, 1, 0), false);
  ASSERT_EQ(p.rows(), 2u);
  EXPECT_TRUE(nodes_of(p, 0).empty());
  // Each row has no nodes, so the largest index is 0.
  EXPECT_EQ(p.max_index(), 0);
}

// ---- fit ----------------------------------------------------------------------------

TEST_F(Svm, GammaRuleGivesOneOverLastFeatureIndexForEveryKernel) {
  for (const char* kernel : {"linear", "rbf", "polynomial", "sigmoid"}) {
    SVMImputer fit = SVMImputer::make(kernel, std::nullopt).fitted(row_major(kDense, 5, 4), {});
    ASSERT_EQ(fit.models.size(), 4u);
    for (const svm::Model& m : fit.models) {
      // With four columns each model sees three features, so gamma is 1 / 3, whatever the kernel.
      EXPECT_EQ(m.param.gamma, 1.0 / 3.0) << kernel;
      EXPECT_EQ(m.param.svm_type, svm::kEpsilonSvr);
      // Regression models have nr_class 2, one sv_coef row and one rho, and no label or nSV lists.
      EXPECT_EQ(m.nr_class, 2u);
      EXPECT_EQ(m.sv_coef.size(), 1u);
      EXPECT_EQ(m.rho.size(), 1u);
      EXPECT_TRUE(m.label.empty() && m.nSV.empty());
    }
  }
}

TEST_F(Svm, GammaStaysZeroWhenEveryFeatureIsZero) {
  std::vector<double> d = {0.0, 1.0, -0.0, 2.0, 0.0, 4.0};
  SVMImputer fit = SVMImputer::make("rbf", std::nullopt).fitted(row_major(d, 3, 2), {});
  // The model for column 1 has no node in any row, so max_index is 0 and gamma stays 0 rather than
  // being divided by zero. Column 0's model sees column 1 as index 1, so its gamma is 1.
  EXPECT_EQ(fit.models[1].param.gamma, 0.0);  // its only feature, column 0, is all zero
  EXPECT_EQ(fit.models[0].param.gamma, 1.0);
}

TEST_F(Svm, EncodedColumnsAreClassificationAndTheRestRegression) {
  // column 0 holds codes 0 / 1, column 1 numbers
  std::vector<double> d = {0, 1.0, 1, 5.0, 0, 1.5, 1, 4.5, kNaN, 5.5, 0, 1.2};
  SVMImputer fit =
      SVMImputer::make("linear", "label").fitted(row_major(d, 6, 2), std::vector<std::uint64_t>{0});
  // Columns named as categorical become cat_cols and the rest num_cols. The first get C-SVC models
  // with class labels, the others epsilon-SVR.
  EXPECT_EQ(fit.cat_cols, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(fit.num_cols, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(fit.models[0].param.svm_type, svm::kCSvc);
  EXPECT_EQ(fit.models[0].label, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(fit.models[1].param.svm_type, svm::kEpsilonSvr);

  dravik::Matrix out = dravik::Matrix::uninit(6, 2);
  fit.impute_into(row_major(d, 6, 2), out);
  EXPECT_EQ(out(4, 0), 1.0);  // a large value sits with class 1
  // A present cell is copied through unchanged.
  EXPECT_EQ(out(0, 1), 1.0);
}

TEST_F(Svm, SingleValueCategoricalColumnGivesAOneClassModelThatReadsBack) {
  std::vector<double> d = {2, 1.0, 2, 5.0, kNaN, 3.0};
  SVMImputer fit =
      SVMImputer::make("rbf", "label").fitted(row_major(d, 3, 2), std::vector<std::uint64_t>{0});
  const svm::Model& m = fit.models[0];
  EXPECT_EQ(m.param.svm_type, svm::kCSvc);
  // Only one code occurs in the column, so the model has one class with no support vectors,
  // coefficients or rho. Its label is that code, and nSV is {0}.
  EXPECT_EQ(m.nr_class, 1u);
  EXPECT_TRUE(m.SV.empty() && m.sv_coef.empty() && m.rho.empty());
  EXPECT_EQ(m.label, (std::vector<std::int32_t>{2}));
  EXPECT_EQ(m.nSV, (std::vector<std::uint64_t>{0}));

  SVMImputer back = read_back(bytes_of(fit));
  EXPECT_EQ(back, fit);
  dravik::Matrix out = dravik::Matrix::uninit(3, 2);
  back.impute_into(row_major(d, 3, 2), out);
  // The restored one-class model fills the missing cell with its only label, 2.
  EXPECT_EQ(out(2, 0), 2.0);
}

// Refuses the columns whose first label is at least 100; counts what it is asked.
class RefusingTrainer final : public svm::Trainer {
 public:
  // mutable so the const overrides can count; atomic so increments are not lost if calls overlap.
  mutable std::atomic<int> checks{0}, trainings{0};
  std::optional<std::string> check(const svm::Problem& p, const svm::Parameters&) const override {
    ++checks;
    // The first target of the training problem decides; columns 1 and 3 start at 100 and 300.
    if (p.y.at(0) >= 100)
      return "invalid parameter: refused at " + std::to_string(static_cast<int>(p.y[0]));
    return std::nullopt;
  }
  svm::Model train(const svm::Problem& p, const svm::Parameters& param) const override {
    ++trainings;
    // Accepted columns train with the real LIBSVM trainer.
    return svm::libsvm_trainer().train(p, param);
  }
};

TEST_F(Svm, FailedTrainingReportsTheFirstFailingColumnAndChangesNothing) {
  // columns 1 and 3 are refused
  std::vector<double> d = {1.0, 100, 2.0, 300,  //
                           2.0, 101, 3.0, 301,  //
                           3.0, 102, 1.0, 302};
  SVMImputer before = SVMImputer::make("linear", std::nullopt).fitted(row_major(kDense, 5, 4), {});
  const SVMImputer kept = before;
  RefusingTrainer trainer;
  try {
    (void)before.fitted(row_major(d, 3, 4), {}, trainer);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), dravik::PyKind::RuntimeError);
    EXPECT_EQ(e.message(),
              "Failed to train SVM at column: 1 because invalid parameter: refused at 100");
  }
  // All four columns are checked before the failure is raised, and only columns 0 and 2, which
  // passed, are trained. The error names column 1, the lowest one refused.
  EXPECT_EQ(trainer.checks.load(), 4);     // every column was tried
  EXPECT_EQ(trainer.trainings.load(), 2);  // and the accepted ones trained
  EXPECT_EQ(before, kept);
}

TEST_F(Svm, LibsvmRefusalTextNamesTheParameter) {
  std::vector<double> d = {1.0, 2.0, 2.0, 3.0};
  svm::Problem p = create_problem(row_major(d, 2, 2), 1, column(d, 2, 2, 1), false);
  svm::Parameters param = svm::column_parameters(svm::kEpsilonSvr, svm::kRbf);
  // check returns no text when LIBSVM accepts the parameters, and LIBSVM's own message when it
  // refuses them.
  EXPECT_EQ(svm::libsvm_trainer().check(p, param), std::nullopt);
  param.C = 0.0;
  EXPECT_EQ(svm::libsvm_trainer().check(p, param), "invalid parameter: C <= 0");
}

TEST_F(Svm, PrecomputedKernelIsRefusedAfterTheTableChecks) {
  SVMImputer s = SVMImputer::make("linear", std::nullopt);
  s.kernel = svm::kPrecomputed;
  std::vector<double> gap = {kNaN, 1.0, kNaN, 2.0};
  try {
    (void)s.fitted(row_major(gap, 2, 2), {});
    FAIL() << "no error";
  } catch (const dravik::Failure& e) {
    // The all-NaN column check runs first, so it is reported even though the kernel is also
    // unusable.
    EXPECT_EQ(e.message(), "The following columns contain only NaNs can [0]");
  }
  try {
    (void)s.fitted(row_major(kDense, 5, 4), {});
    FAIL() << "no error";
  } catch (const dravik::Failure& e) {
    EXPECT_EQ(e.kind(), dravik::PyKind::ValueError);
    // With a valid table, the precomputed kernel is refused as a ValueError whose text mentions
    // it.
    EXPECT_NE(e.message().find("precomputed"), std::string::npos);
  }
}

// ---- transform ------------------------------------------------------------------------

TEST_F(Svm, PredictionsUseOnlyTheInitialFill) {
  // Row 1 misses columns 0 and 2: each prediction must see the other column
  // at its mean, never at the other prediction.
  std::vector<double> d = kDense;
  d[1 * 4 + 0] = kNaN;
  d[1 * 4 + 2] = kNaN;
  // Fitted on the complete table, so the means are those of kDense.
  SVMImputer fit = SVMImputer::make("rbf", std::nullopt).fitted(row_major(kDense, 5, 4), {});
  const std::vector<double>& means = *fit.init.sample_means;
  dravik::Matrix out = dravik::Matrix::uninit(5, 4);
  fit.impute_into(row_major(d, 5, 4), out);

  // For c = 0 the other column is 2, and for c = 2 it is 0. Putting the mean into the other cell
  // by hand must give the same prediction as imputing both cells together.
  for (std::size_t c : {0u, 2u}) {
    std::vector<double> alone = d;
    const std::size_t other = 2 - c;
    alone[1 * 4 + other] = means[other];
    dravik::Matrix single = dravik::Matrix::uninit(5, 4);
    fit.impute_into(row_major(alone, 5, 4), single);
    EXPECT_EQ(out(1, c), single(1, c)) << c;
    // Shows the cell really was predicted and not left at its initial mean.
    EXPECT_NE(out(1, c), means[c]);
  }
  // Every present cell comes out unchanged.
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 4; ++c) {
      if (!std::isnan(d[r * 4 + c])) {
        EXPECT_EQ(out(r, c), d[r * 4 + c]);
      }
    }
}

TEST_F(Svm, RestoredStateRejectsWhatItCannotServe) {
  SVMImputer fit = SVMImputer::make("linear", std::nullopt).fitted(row_major(kDense, 5, 4), {});
  std::vector<double> d = kDense;
  // Row 0, column 3 is the only missing cell.
  d[3] = kNaN;
  dravik::Matrix out = dravik::Matrix::uninit(5, 4);

  SVMImputer short_fill = fit;
  short_fill.init.sample_means->resize(2);
  // Only two fill values for four columns cannot serve the table.
  EXPECT_THROW(short_fill.impute_into(row_major(d, 5, 4), out), dravik::Failure);

  SVMImputer precomputed = fit;
  precomputed.models[3].param.kernel_type = svm::kPrecomputed;
  // Column 3's model is the one the missing cell needs, so a precomputed kernel there is refused.
  EXPECT_THROW(precomputed.impute_into(row_major(d, 5, 4), out), dravik::Failure);
  // A model that no missing cell needs is never lent to LIBSVM.
  precomputed.models[3].param.kernel_type = svm::kLinear;
  precomputed.models[0].param.kernel_type = svm::kPrecomputed;
  EXPECT_NO_THROW(precomputed.impute_into(row_major(d, 5, 4), out));

  SVMImputer no_fill = fit;
  no_fill.init.sample_means.reset();
  try {
    no_fill.impute_into(row_major(d, 5, 4), out);
    FAIL() << "no error";
  } catch (const Error& e) {
    // Without fill values the error is the NotFitted kind.
    EXPECT_TRUE(std::holds_alternative<NotFitted>(e.error()));
  }
}

// ---- state -------------------------------------------------------------------------------

TEST_F(Svm, FreshStateBytes) {
  // A fresh imputer with the linear kernel has no models and only zero codes, 33 zero bytes in
  // all.
  std::vector<std::uint8_t> plain(33, 0);
  EXPECT_EQ(bytes_of(SVMImputer::make("linear", std::nullopt)), plain);
  std::vector<std::uint8_t> label = bytes_of(SVMImputer::make("linear", "label"));
  ASSERT_EQ(label.size(), 41u);
  // Bytes 8 to 12 hold the label encoding: tag 1, then variant 0 as a little-endian u32.
  EXPECT_EQ(std::vector<std::uint8_t>(label.begin() + 8, label.begin() + 13),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(read_back(label), SVMImputer::make("linear", "label"));
  std::vector<std::uint8_t> rbf = bytes_of(SVMImputer::make("rbf", std::nullopt));
  // The rbf kernel's code, 2, is the low byte at index 29.
  EXPECT_EQ(rbf[29], 2);
}

TEST_F(Svm, EmptyModelRecordIs158Bytes) {
  SVMImputer s;
  s.models.resize(1);
  // Beyond the 33 bytes of an imputer without models, a default-constructed model takes 158 bytes.
  EXPECT_EQ(bytes_of(s).size(), 33u + 158u);
}

TEST_F(Svm, FittedStateRoundTripsAndPredictsTheSame) {
  std::vector<double> d = kDense;
  d[2] = kNaN;
  d[4 * 4 + 1] = kNaN;
  SVMImputer fit = SVMImputer::make("rbf", std::nullopt).fitted(row_major(d, 5, 4), {});
  // The fit has missing cells in columns 2 and 1. The restored imputer must equal it and give
  // identical predictions.
  SVMImputer back = read_back(bytes_of(fit));
  EXPECT_EQ(back, fit);
  dravik::Matrix a = dravik::Matrix::uninit(5, 4), b = dravik::Matrix::uninit(5, 4);
  fit.impute_into(row_major(d, 5, 4), a);
  back.impute_into(row_major(d, 5, 4), b);
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(a(r, c), b(r, c));
}

// A C-SVC model with three classes and two support vectors, every field consistent.
svm::Model three_class_model() {
  svm::Model m;
  // The shape is consistent throughout: three classes give 3 * 2 / 2 = 3 rho values and 3 - 1 = 2
  // sv_coef rows. Each row has one coefficient per support vector (two), and nSV sums to 1 + 1 + 0
  // = 2, the number of vectors.
  m.param = svm::column_parameters(svm::kCSvc, svm::kRbf);
  m.param.gamma = 0.5;
  m.nr_class = 3;
  m.SV = {{{1, 0.5}, {3, 1.0}}, {{2, -1.0}}};
  m.sv_coef = {{0.25, -0.25}, {1.0, 0.5}};
  m.rho = {0.1, 0.2, 0.3};
  m.sv_indices = {1, 2};
  m.label = {0, 1, 2};
  m.nSV = {1, 1, 0};
  return m;
}

// Writes the model, reads it back, and returns the StateError text, or "" once the read succeeds
// and the result is checked equal to m.
std::string reading_failure(const svm::Model& m) {
  dravik::StateWriter counter;
  svm::write_model(counter, m);
  std::vector<std::uint8_t> bytes(counter.written());
  dravik::StateWriter w(bytes.data());
  svm::write_model(w, m);
  dravik::StateReader r(bytes);
  try {
    svm::Model back = svm::read_model(r);
    EXPECT_EQ(back, m);
    return "";
  } catch (const dravik::StateError& e) {
    return e.what();
  }
}

struct ModelCase {
  const char* name;
  std::function<void(svm::Model&)> change;
  const char* message;  // after "model format error: "
};

class ModelCheck : public ::testing::TestWithParam<ModelCase> {};

// Each case breaks one field of the consistent model and expects the exact message that reading
// raises.
TEST_P(ModelCheck, Message) {
  svm::Model m = three_class_model();
  GetParam().change(m);
  EXPECT_EQ(reading_failure(m), std::string("model format error: ") + GetParam().message);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// The test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Svm, ModelCheck,
    ::testing::Values(
        ModelCase{"degree", [](svm::Model& m) { m.param.degree = -1; },
                  "degree must be >= 0, got -1"},
        ModelCase{"gamma_nan", [](svm::Model& m) { m.param.gamma = kNaN; },
                  "gamma must be finite, got NaN"},
        ModelCase{"gamma_negative", [](svm::Model& m) { m.param.gamma = -0.5; },
                  "gamma must be >= 0, got -0.5"},
        ModelCase{"coef0", [](svm::Model& m) { m.param.coef0 = -kInf; },
                  "coef0 must be finite, got -inf"},
        ModelCase{"nr_class", [](svm::Model& m) { m.nr_class = 1; },
                  "nr_class must be >= 2, got 1"},
        ModelCase{"rho_count", [](svm::Model& m) { m.rho.pop_back(); },
                  "rho has 2 entries, expected 3 for svm_type c_svc"},
        ModelCase{"label_count", [](svm::Model& m) { m.label.pop_back(); },
                  "label has 2 entries, expected nr_class (3) for svm_type c_svc"},
        ModelCase{"nsv_count", [](svm::Model& m) { m.nSV.push_back(0); },
                  "nr_sv has 4 entries, expected nr_class (3) for svm_type c_svc"},
        ModelCase{"nsv_sum", [](svm::Model& m) { m.nSV[2] = 1; },
                  "sum of nr_sv entries (3) does not match total_sv (2)"},
        ModelCase{"nsv_overflow",
                  [](svm::Model& m) { m.nSV = {UINT64_MAX, 2, 1}; },
                  "the nr_sv entries overflow when summed"},
        ModelCase{"regression_rho",
                  [](svm::Model& m) {
                    m.param.svm_type = svm::kEpsilonSvr;
                    // The epsilon-SVR type expects one rho, but the three of the classification
                    // model remain.
                    m.nr_class = 2;
                  },
                  "rho has 3 entries, expected 1 for svm_type epsilon_svr"},
        ModelCase{"regression_label",
                  [](svm::Model& m) {
                    m.param.svm_type = svm::kNuSvr;
                    // With rho corrected for nu-SVR, the three labels are what is refused.
                    m.rho = {0.5};
                  },
                  "label is only valid for classification, got 3 entries on svm_type nu_svr"},
        ModelCase{"regression_nsv",
                  [](svm::Model& m) {
                    m.param.svm_type = svm::kOneClass;
                    m.rho = {0.5};
                    // With rho and labels fitted for one-class, the three nSV entries remain.
                    m.label.clear();
                  },
                  "nr_sv is only valid for classification, got 3 entries on svm_type one_class"},
        ModelCase{"probA", [](svm::Model& m) { m.probA = {1.0}; },
                  "probA has 1 entries, expected 3"},
        ModelCase{"probB", [](svm::Model& m) { m.probB = {1, 2, 3, 4}; },
                  "probB has 4 entries, expected 3"},
        ModelCase{"density_marks", [](svm::Model& m) { m.prob_density_marks = {0.5}; },
                  "prob_density_marks is only valid for one-class SVM, got 1 entries on "
                  "svm_type c_svc"},
        ModelCase{"sv_coef_rows", [](svm::Model& m) { m.sv_coef.pop_back(); },
                  "sv_coef has 1 rows, expected 2"},
        ModelCase{"sv_coef_row_length", [](svm::Model& m) { m.sv_coef[1].push_back(1.0); },
                  "sv_coef row 1 has 3 entries, expected 2"},
        ModelCase{"sv_coef_finite", [](svm::Model& m) { m.sv_coef[1][0] = kInf; },
                  "sv_coef must be finite, got inf"},
        ModelCase{"rho_finite", [](svm::Model& m) { m.rho[2] = kNaN; },
                  "rho must be finite, got NaN"},
        ModelCase{"probA_finite", [](svm::Model& m) { m.probA = {0, kInf, 0}; },
                  "probA must be finite, got inf"},
        ModelCase{"probB_finite", [](svm::Model& m) { m.probB = {0, 0, -kInf}; },
                  "probB must be finite, got -inf"},
        ModelCase{"ascending", [](svm::Model& m) { m.SV[0] = {{3, 1.0}, {2, 1.0}}; },
                  "support vector 1 feature indices must be ascending: 2 follows 3"},
        ModelCase{"repeated_index", [](svm::Model& m) { m.SV[1] = {{2, 1.0}, {2, 1.0}}; },
                  "support vector 2 feature indices must be ascending: 2 follows 2"},
        ModelCase{"feature_finite", [](svm::Model& m) { m.SV[1] = {{2, kNaN}}; },
                  "feature value must be finite, got NaN"},
        ModelCase{"precomputed_empty",
                  [](svm::Model& m) {
                    m.param.kernel_type = svm::kPrecomputed;
                    // Each support vector of a precomputed kernel starts with index 0 holding its
                    // serial number; the second vector is empty.
                    m.SV = {{{0, 1.0}}, {}};
                  },
                  "line 2: precomputed kernel support vector is missing 0:sample_serial_number"},
        ModelCase{"precomputed_serial",
                  [](svm::Model& m) {
                    m.param.kernel_type = svm::kPrecomputed;
                    // The first vector's serial 1.5 is refused, while the second's 2.0 passes;
                    // vectors are counted from 1.
                    m.SV = {{{0, 1.5}}, {{0, 2.0}}};
                  },
                  "line 1: precomputed kernel support vector must start with "
                  "0:sample_serial_number"}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

TEST_F(Svm, ModelRecordsThatReadBack) {
  EXPECT_EQ(reading_failure(three_class_model()), "");
  svm::Model m = three_class_model();
  m.param.kernel_type = svm::kPrecomputed;
  // Precomputed vectors with serial numbers 1.0 and 2.0 are accepted, even with a further feature
  // after the serial.
  m.SV = {{{0, 1.0}, {4, 2.0}}, {{0, 2.0}}};
  EXPECT_EQ(reading_failure(m), "");
  // A linear kernel may carry any gamma; only the others need it non-negative.
  m = three_class_model();
  m.param.kernel_type = svm::kLinear;
  m.param.gamma = -2.0;
  EXPECT_EQ(reading_failure(m), "");
}

TEST_F(Svm, OnlyTheTrainedSingleClassShapeMayHaveOneClass) {
  svm::Model m;
  m.param = svm::column_parameters(svm::kCSvc, svm::kLinear);
  m.nr_class = 1;
  m.label = {4};
  m.nSV = {0};
  // A one-class C-SVC with label {4}, nSV {0}, and no vectors or rho is accepted.
  EXPECT_EQ(reading_failure(m), "");
  m.param.svm_type = svm::kEpsilonSvr;
  // The same shape under a regression type is refused.
  EXPECT_EQ(reading_failure(m), "model format error: nr_class must be >= 2, got 1");
  m.param.svm_type = svm::kCSvc;
  m.rho = {0.0};
  // A rho value, which the trained one-class shape never has, makes it invalid too.
  EXPECT_EQ(reading_failure(m), "model format error: nr_class must be >= 2, got 1");
  m.rho.clear();
  m.nr_class = 0;
  m.label.clear();
  m.nSV.clear();
  // nr_class 0 is refused in every case.
  EXPECT_EQ(reading_failure(m), "model format error: nr_class must be >= 2, got 0");
}

// Returns "" when the bytes restore, and otherwise the StateError text.
std::string state_failure(const std::vector<std::uint8_t>& bytes) {
  try {
    read_back(bytes);
    return "";
  } catch (const dravik::StateError& e) {
    return e.what();
  }
}

TEST_F(Svm, UnknownCodesPrintAsSigned) {
  SVMImputer one_model;
  one_model.models.push_back(three_class_model());
  std::vector<std::uint8_t> bad_type = bytes_of(one_model);
  EXPECT_EQ(state_failure(bad_type), "");
  // Bytes 8 to 11 are the first model's svm_type code. All 0xFF reads as the signed value -1, and
  // the message prints it that way.
  for (int i = 8; i < 12; ++i) bad_type[i] = 0xFF;
  EXPECT_EQ(state_failure(bad_type), "unknown svm_type code: -1");
  std::vector<std::uint8_t> bad_model_kernel = bytes_of(one_model);
  // Byte 12 is the low byte of the first model's kernel code.
  bad_model_kernel[12] = 5;
  EXPECT_EQ(state_failure(bad_model_kernel), "unknown kernel_type code: 5");

  std::vector<std::uint8_t> bad_kernel = bytes_of(SVMImputer{});
  // Four bytes from the end of a model-less state is the imputer's own kernel code.
  bad_kernel[bad_kernel.size() - 4] = 7;
  EXPECT_EQ(state_failure(bad_kernel), "unknown kernel_type code: 7");
  bad_kernel[bad_kernel.size() - 4] = 4;
  // Code 4, the precomputed kernel, restores without complaint; it is refused only by fitting and
  // imputing.
  EXPECT_EQ(read_back(bad_kernel).kernel, svm::kPrecomputed);
}

TEST_F(Svm, HugeModelCountInAShortStateFailsAtTheEnd) {
  std::vector<std::uint8_t> billion = {0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0};
  EXPECT_EQ(state_failure(billion), "io error: unexpected end of file");
  SVMImputer one_model;
  one_model.models.push_back(three_class_model());
  std::vector<std::uint8_t> bytes = bytes_of(one_model);
  // The full state minus the 33 bytes of an empty imputer is the model record. This keeps the
  // 8-byte count and one model, and the huge count then replaces the count.
  bytes.resize(8 + bytes.size() - 33);  // the count and the one model, nothing after
  std::copy(billion.begin(), billion.end(), bytes.begin());
  // The one model reads, and the next one runs into the end of the bytes. So the huge count costs
  // an end-of-file error, not a failed allocation.
  EXPECT_EQ(state_failure(bytes), "io error: unexpected end of file");
}

}  // namespace
}  // namespace tesmo
