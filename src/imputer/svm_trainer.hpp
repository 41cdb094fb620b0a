// The support-vector trainer under the SVM imputer: our own model record, the
// training problem, and a thin layer over LIBSVM (quiet switch, parameter
// check, training with the gamma rule, prediction of one sparse row).
//
// LIBSVM's svm_model differs between versions (fields come and go), so the
// imputer never keeps one: a trained model is copied into `Model` at once and
// LIBSVM's struct is freed, and prediction lends LIBSVM a view built from
// `Model`. A restored state therefore predicts exactly as the original did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libsvm/svm.h>

#include "dravik/src/lib/state.hpp"

namespace tesmo::svm {

// Formulation codes (LIBSVM's svm_type).
enum SvmType : std::uint32_t { kCSvc = 0, kNuSvc = 1, kOneClass = 2, kEpsilonSvr = 3, kNuSvr = 4 };
// Kernel codes (LIBSVM's kernel_type).
enum KernelType : std::uint32_t {
  kLinear = 0,
  kPolynomial = 1,
  kRbf = 2,
  kSigmoid = 3,
  kPrecomputed = 4,
};
inline constexpr std::uint32_t kSvmTypeCount = 5;
inline constexpr std::uint32_t kKernelCount = 5;

// "c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"; the code must be below 5.
const char* svm_type_name(std::uint32_t svm_type);
// The state reader's text for a kernel code of 5 or more.
std::string unknown_kernel_text(std::uint32_t code);

struct FeatureNode {
  std::int32_t index;  // 1-based feature index
  double value;
  bool operator==(const FeatureNode&) const = default;
};

struct ClassWeight {
  std::int32_t label;
  double weight;
  bool operator==(const ClassWeight&) const = default;
};

// LIBSVM's parameter record, as a model keeps it.
struct Parameters {
  std::uint32_t svm_type = kEpsilonSvr;
  std::uint32_t kernel_type = kLinear;
  std::int32_t degree = 3;
  double gamma = 0.0;  // 0 asks the trainer for 1 / (largest feature index)
  double coef0 = 0.0;
  double cache_size = 100.0;  // megabytes
  double eps = 0.001;
  double C = 1.0;
  std::vector<ClassWeight> weight;
  double nu = 0.5;
  double p = 0.1;
  bool shrinking = true;
  bool probability = false;
  bool operator==(const Parameters&) const = default;
};

// The parameter record the imputer trains every column with.
Parameters column_parameters(std::uint32_t svm_type, std::uint32_t kernel_type);

// A trained model: its parameter record and LIBSVM's model fields, in the
// order of the pickled state.
struct Model {
  Parameters param;
  std::uint64_t nr_class = 0;
  std::vector<std::vector<FeatureNode>> SV;  // support vectors as sparse rows
  std::vector<std::vector<double>> sv_coef;  // one row per decision function coefficient set
  std::vector<double> rho;
  std::vector<double> probA;
  std::vector<double> probB;
  std::vector<double> prob_density_marks;
  std::vector<std::uint64_t> sv_indices;
  std::vector<std::int32_t> label;
  std::vector<std::uint64_t> nSV;
  bool operator==(const Model&) const = default;
};

// The consistency rules a model must meet to be read from a state. Returns
// the reason it fails, or nothing. A C-SVC model with a single class (what
// training gives for a column holding one distinct value) is accepted in the
// one shape training writes.
std::optional<std::string> check_model(const Model& m);

// The model's 23 fields in order; read_model throws dravik::StateError with
// the reader's text (unknown codes, byte rules, "model format error: {}").
void write_model(dravik::StateWriter& w, const Model& m);
Model read_model(dravik::StateReader& r);

// Rows of sparse features with one label per row, laid out as LIBSVM reads
// them: each row's nodes end with a node of index -1.
struct Problem {
  std::vector<double> y;
  std::vector<svm_node> nodes;
  std::vector<std::size_t> starts;  // row i begins at nodes[starts[i]]

  std::size_t rows() const { return starts.size(); }
  const svm_node* row(std::size_t i) const { return nodes.data() + starts[i]; }
  // Appends a row; call add_node for its features, in ascending index order.
  void begin_row() { starts.push_back(nodes.size()); }
  void add_node(std::int32_t index, double value) { nodes.push_back({index, value}); }
  void end_row() { nodes.push_back({-1, 0.0}); }
  // The largest feature index of any node, 0 when there is none.
  std::int32_t max_index() const;
};

// The trainer the imputer uses; tests substitute their own.
class Trainer {
 public:
  virtual ~Trainer() = default;
  // Nothing when the record is acceptable for this problem, otherwise the
  // refusal ("invalid parameter: {reason}").
  virtual std::optional<std::string> check(const Problem& problem,
                                           const Parameters& param) const = 0;
  // Trains on a problem whose record check() accepted. A gamma of exactly 0 is
  // first replaced by 1 / problem.max_index() (kept when the problem has no
  // node), and the returned model keeps the replaced value.
  virtual Model train(const Problem& problem, const Parameters& param) const = 0;
};

// LIBSVM itself. Safe to use from several threads at once.
const Trainer& libsvm_trainer();

// Silences every message LIBSVM would print, for the rest of the process.
void quiet();

// A model lent to LIBSVM for prediction. Holds LIBSVM's view of `model`,
// which must outlive it.
class Predictor {
 public:
  // Throws dravik::Failure(ValueError) for a model LIBSVM cannot predict
  // from safely (a precomputed kernel, or sizes beyond LIBSVM's int).
  explicit Predictor(const Model& model);
  Predictor(const Predictor&) = delete;
  Predictor& operator=(const Predictor&) = delete;

  // The prediction for one row whose nodes end with index -1: the winning
  // class label for classification, the value for regression.
  double predict(const svm_node* row) const { return svm_predict(&view_, row); }

 private:
  svm_model view_{};
  std::vector<svm_node> nodes_;
  std::vector<svm_node*> sv_;
  std::vector<double*> coef_;
  std::vector<int> label_;
  std::vector<int> nsv_;
};

}  // namespace tesmo::svm
