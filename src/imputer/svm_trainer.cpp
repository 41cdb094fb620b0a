/*
 * Connects the program's own SVM types (Parameters, Problem, Model) to LIBSVM. LibsvmTrainer lays
 * a LIBSVM problem over a Problem's node storage, attaches the class weights, trains, and copies
 * the result into a Model while that problem is still alive. check_model enforces a model's shape
 * and value rules, and read_model runs it on every model it reads, in the same field order
 * write_model writes. Predictor builds a LIBSVM model view over a Model for prediction. quiet has
 * to run before the first training, because it sets LIBSVM's print hook and stderr entry exactly
 * once.
 */
#include "src/imputer/svm_trainer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/number_display.hpp"
#include "src/imputer/svm_quiet.hpp"

namespace tesmo::svm {
namespace {

// Indexed directly by svm_type code. svm_type_name does no range check, so only codes below
// kSvmTypeCount may reach it; read_model rejects any larger code before check_model uses this
// table.
constexpr const char* kSvmTypeNames[kSvmTypeCount] = {"c_svc", "nu_svc", "one_class", "epsilon_svr",
                                                      "nu_svr"};

// Only C-SVC and nu-SVC count as classification. One-class and both regression types take the
// single-rho, no-label branches in check_model, from_libsvm and Predictor.
bool is_classification(std::uint32_t svm_type) { return svm_type == kCSvc || svm_type == kNuSvc; }

std::string num(double v) { return dravik::display_number(v); }
std::string num(std::uint64_t v) { return std::to_string(v); }

// Builds the decimal digits of a 128-bit value, least significant first, then reverses them. For
// example, 120 collects "021" and returns "120". It exists because the pair count n(n-1)/2 in
// check_model can exceed 64 bits.
std::string num128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

// What training writes for a C-SVC column whose present cells hold a single
// value: LIBSVM's one-class result, with no decision function at all.
bool is_single_class_shape(const Model& m) {
  // nSV must be exactly {0}: one label that no support vector belongs to.
  return is_classification(m.param.svm_type) && m.nr_class == 1 && m.SV.empty() &&
         m.sv_coef.empty() && m.rho.empty() && m.probA.empty() && m.probB.empty() &&
         m.label.size() == 1 && m.nSV == std::vector<std::uint64_t>{0};
}

// Names only the first non-finite entry. An empty vector passes.
std::optional<std::string> first_not_finite(const std::vector<double>& v, const char* what) {
  for (double x : v)
    if (!std::isfinite(x)) return std::string(what) + " must be finite, got " + num(x);
  return std::nullopt;
}

// `number` is the 1-based position of the support vector, used only in messages. Indices must rise
// strictly, so a repeated index is refused as well.
std::optional<std::string> check_support_vector(const std::vector<FeatureNode>& sv,
                                                std::uint64_t number, bool precomputed) {
  for (std::size_t k = 0; k < sv.size(); ++k) {
    if (k > 0 && sv[k].index <= sv[k - 1].index) {
      return "support vector " + num(number) +
             " feature indices must be ascending: " + std::to_string(sv[k].index) + " follows " +
             std::to_string(sv[k - 1].index);
    }
    if (!std::isfinite(sv[k].value)) return "feature value must be finite, got " + num(sv[k].value);
  }
  if (precomputed) {
    if (sv.empty()) {
      return "line " + num(number) +
             ": precomputed kernel support vector is missing 0:sample_serial_number";
    }
    const FeatureNode& first = sv.front();
    // A precomputed row must start with index 0 and a whole value of at least 1. For example,
    // 0:2.5 and 0:0 are refused, while 0:3 is accepted.
    if (first.index != 0 || !(first.value >= 1.0) || std::floor(first.value) != first.value) {
      return "line " + num(number) +
             ": precomputed kernel support vector must start with 0:sample_serial_number";
    }
  }
  return std::nullopt;
}

// ---- LIBSVM -----------------------------------------------------------------------

void print_nothing(const char*) {}

// Copies the scalar fields only. The weight pointers stay null here, so any svm_parameter built by
// this function alone trains with no class weights.
svm_parameter to_libsvm(const Parameters& p) {
  svm_parameter q{};
  q.svm_type = static_cast<int>(p.svm_type);
  q.kernel_type = static_cast<int>(p.kernel_type);
  q.degree = p.degree;
  q.gamma = p.gamma;
  q.coef0 = p.coef0;
  q.cache_size = p.cache_size;
  q.eps = p.eps;
  q.C = p.C;
  // Class weights are attached by the trainer (with_weights), never by a view.
  q.nr_weight = 0;
  q.weight_label = nullptr;
  q.weight = nullptr;
  q.nu = p.nu;
  q.p = p.p;
  q.shrinking = p.shrinking ? 1 : 0;
  q.probability = p.probability ? 1 : 0;
  return q;
}

// problem.x points at rows' buffer. A copy of this struct would still point at the original's
// vector, but returning by value moves the vector and keeps the same buffer.
struct LibsvmProblem {
  svm_problem problem{};
  std::vector<svm_node*> rows;
};

// LIBSVM's problem over `p`'s storage; the labels are only read.
LibsvmProblem as_libsvm(const Problem& p) {
  LibsvmProblem lp;
  lp.rows.resize(p.rows());
  // LIBSVM's svm_problem takes non-const pointers, so the const is cast away. The rows are
  // Problem's own storage and are not copied.
  for (std::size_t i = 0; i < p.rows(); ++i) lp.rows[i] = const_cast<svm_node*>(p.row(i));
  lp.problem.l = static_cast<int>(p.rows());
  lp.problem.y = const_cast<double*>(p.y.data());
  lp.problem.x = lp.rows.data();
  return lp;
}

struct ModelDeleter {
  // svm_free_and_destroy_model takes a pointer to a pointer, so it gets the address of the local
  // copy. The unique_ptr frees the trained model even when from_libsvm throws.
  void operator()(svm_model* m) const { svm_free_and_destroy_model(&m); }
};

// An absent LIBSVM array becomes an empty vector.
std::vector<double> copy_doubles(const double* p, std::size_t n) {
  return p ? std::vector<double>(p, p + n) : std::vector<double>{};
}

// Copies everything out of LIBSVM's model; its support vectors point into the
// training problem, which must still be alive.
Model from_libsvm(const svm_model& m) {
  Model out;
  const svm_parameter& q = m.param;
  out.param.svm_type = static_cast<std::uint32_t>(q.svm_type);
  out.param.kernel_type = static_cast<std::uint32_t>(q.kernel_type);
  out.param.degree = q.degree;
  out.param.gamma = q.gamma;
  out.param.coef0 = q.coef0;
  out.param.cache_size = q.cache_size;
  out.param.eps = q.eps;
  out.param.C = q.C;
  // The class weights stay the caller's: LIBSVM's model only points at them.
  out.param.nu = q.nu;
  out.param.p = q.p;
  out.param.shrinking = q.shrinking != 0;
  out.param.probability = q.probability != 0;

  const bool classification = is_classification(out.param.svm_type);
  // Negative counts from LIBSVM are clamped to zero, so the loops below run zero times instead of
  // wrapping.
  const std::size_t k = static_cast<std::size_t>(std::max(m.nr_class, 0));
  const std::size_t l = static_cast<std::size_t>(std::max(m.l, 0));
  out.nr_class = k;
  out.SV.resize(l);
  // Each support vector is copied up to LIBSVM's index -1 terminator, which itself is not kept.
  for (std::size_t i = 0; i < l; ++i)
    for (const svm_node* n = m.SV[i]; n->index != -1; ++n)
      out.SV[i].push_back({n->index, n->value});
  // Classification has k-1 coefficient rows and k(k-1)/2 pairwise rho entries; the other types
  // have one of each. For example, k=3 gives 2 rows and 3 rho entries.
  const std::size_t coef_rows = classification ? (k > 0 ? k - 1 : 0) : 1;
  for (std::size_t r = 0; r < coef_rows; ++r) out.sv_coef.push_back(copy_doubles(m.sv_coef[r], l));
  const std::size_t pairs = classification ? k * (k > 0 ? k - 1 : 0) / 2 : 1;
  out.rho = copy_doubles(m.rho, pairs);
  out.probA = copy_doubles(m.probA, pairs);
  out.probB = copy_doubles(m.probB, pairs);
  if (m.sv_indices)
    for (std::size_t i = 0; i < l; ++i)
      out.sv_indices.push_back(static_cast<std::uint64_t>(m.sv_indices[i]));
  if (classification && m.label) out.label.assign(m.label, m.label + k);
  if (classification && m.nSV)
    for (std::size_t i = 0; i < k; ++i) out.nSV.push_back(static_cast<std::uint64_t>(m.nSV[i]));
  return out;
}

// The LIBSVM-backed Trainer. libsvm_trainer returns its only instance.
class LibsvmTrainer final : public Trainer {
 public:
  // The row count and weight count are capped at INT_MAX because LIBSVM stores them as int. After
  // that, svm_check_parameter judges the same converted problem and weighted parameter that train
  // would pass.
  std::optional<std::string> check(const Problem& problem, const Parameters& param) const override {
    if (problem.rows() > static_cast<std::size_t>(INT_MAX))
      return "training problem has " + num(std::uint64_t{problem.rows()}) +
             " rows, more than LIBSVM takes";
    if (param.weight.size() > static_cast<std::size_t>(INT_MAX))
      return std::string("invalid parameter: too many class weights");
    LibsvmProblem lp = as_libsvm(problem);
    std::vector<int> labels;
    std::vector<double> weights;
    // q points into labels and weights, so both must stay alive until svm_check_parameter returns.
    svm_parameter q = with_weights(param, labels, weights);
    if (const char* why = svm_check_parameter(&lp.problem, &q))
      return std::string("invalid parameter: ") + why;
    return std::nullopt;
  }

  Model train(const Problem& problem, const Parameters& param) const override {
    Parameters used = param;
    // A gamma of 0 becomes 1 / (largest feature index). For example, a maximum index of 4 gives
    // 0.25. A problem whose maximum index is 0 keeps gamma at 0.
    if (used.gamma == 0.0) {
      const std::int32_t k = problem.max_index();
      if (k > 0) used.gamma = 1.0 / static_cast<double>(k);
    }
    LibsvmProblem lp = as_libsvm(problem);
    std::vector<int> labels;
    std::vector<double> weights;
    svm_parameter q = with_weights(used, labels, weights);
    // lp and `problem` must outlive from_libsvm, because the trained model's support vectors point
    // into them.
    std::unique_ptr<svm_model, ModelDeleter> trained(svm_train(&lp.problem, &q));
    if (!trained) throw dravik::InternalError("svm_train returned no model");
    Model out = from_libsvm(*trained);
    // from_libsvm leaves the weights out, so they are restored from the parameters that were
    // actually used.
    out.param.weight = used.weight;
    return out;
  }

 private:
  // Fills labels and weights in parallel and points q at their storage, so the caller must keep
  // both vectors alive as long as q is used. No weights gives null pointers with nr_weight 0.
  static svm_parameter with_weights(const Parameters& p, std::vector<int>& labels,
                                    std::vector<double>& weights) {
    svm_parameter q = to_libsvm(p);
    for (const ClassWeight& w : p.weight) {
      labels.push_back(w.label);
      weights.push_back(w.weight);
    }
    q.nr_weight = static_cast<int>(p.weight.size());
    q.weight_label = labels.empty() ? nullptr : labels.data();
    q.weight = weights.empty() ? nullptr : weights.data();
    return q;
  }
};

// Every refusal becomes a Python ValueError with the same prefix.
[[noreturn]] void refuse_prediction(const std::string& why) {
  throw dravik::Failure(dravik::PyKind::ValueError, "cannot predict with this SVM model: " + why);
}

// ---- state --------------------------------------------------------------------------

std::string code_text(const char* what, std::uint32_t code) {
  // The code is printed as a signed 32-bit value, so 0xFFFFFFFF appears as -1.
  return "unknown " + std::string(what) +
         " code: " + std::to_string(static_cast<std::int32_t>(code));
}

}  // namespace

const char* svm_type_name(std::uint32_t svm_type) { return kSvmTypeNames[svm_type]; }

// Only the type and kernel are set. Every other field keeps Parameters' defaults.
Parameters column_parameters(std::uint32_t svm_type, std::uint32_t kernel_type) {
  Parameters p;
  p.svm_type = svm_type;
  p.kernel_type = kernel_type;
  return p;
}

// Returns the message of the first rule that fails. The shape checks come before the finiteness
// checks, so a malformed model is reported by its shape.
std::optional<std::string> check_model(const Model& m) {
  const Parameters& p = m.param;
  const std::uint64_t n = m.nr_class;
  const std::uint64_t total_sv = m.SV.size();
  const bool single_class = is_single_class_shape(m);
  const char* type = svm_type_name(p.svm_type);

  if (p.degree < 0) return "degree must be >= 0, got " + std::to_string(p.degree);
  if (!std::isfinite(p.gamma)) return "gamma must be finite, got " + num(p.gamma);
  if ((p.kernel_type == kPolynomial || p.kernel_type == kRbf || p.kernel_type == kSigmoid) &&
      p.gamma < 0)
    return "gamma must be >= 0, got " + num(p.gamma);
  if (!std::isfinite(p.coef0)) return "coef0 must be finite, got " + num(p.coef0);
  // Only the single-class shape that training writes may have fewer than two classes.
  if (n < 2 && !single_class) return "nr_class must be >= 2, got " + num(n);

  if (is_classification(p.svm_type)) {
    // n is at least 1 here, because the check above returned for n below 2 except the single-class
    // shape, which has n=1. So n-1 does not wrap, and the 128-bit product cannot overflow.
    const unsigned __int128 pairs = static_cast<unsigned __int128>(n) * (n - 1) / 2;
    if (m.rho.size() != pairs)
      return "rho has " + num(std::uint64_t{m.rho.size()}) + " entries, expected " + num128(pairs) +
             " for svm_type " + type;
    if (m.label.size() != n)
      return "label has " + num(std::uint64_t{m.label.size()}) + " entries, expected nr_class (" +
             num(n) + ") for svm_type " + type;
    if (m.nSV.size() != n)
      return "nr_sv has " + num(std::uint64_t{m.nSV.size()}) + " entries, expected nr_class (" +
             num(n) + ") for svm_type " + type;
    std::uint64_t sum = 0;
    for (std::uint64_t c : m.nSV) {
      // The overflow is tested before adding, so `sum` never wraps.
      if (c > UINT64_MAX - sum) return std::string("the nr_sv entries overflow when summed");
      sum += c;
    }
    if (sum != total_sv)
      return "sum of nr_sv entries (" + num(sum) + ") does not match total_sv (" + num(total_sv) +
             ")";
  } else {
    if (m.rho.size() != 1)
      return "rho has " + num(std::uint64_t{m.rho.size()}) + " entries, expected 1 for svm_type " +
             type;
    if (!m.label.empty())
      return "label is only valid for classification, got " + num(std::uint64_t{m.label.size()}) +
             " entries on svm_type " + type;
    if (!m.nSV.empty())
      return "nr_sv is only valid for classification, got " + num(std::uint64_t{m.nSV.size()}) +
             " entries on svm_type " + type;
  }
  // probA and probB are optional, but when present they must match rho in length.
  if (!m.probA.empty() && m.probA.size() != m.rho.size())
    return "probA has " + num(std::uint64_t{m.probA.size()}) + " entries, expected " +
           num(std::uint64_t{m.rho.size()});
  if (!m.probB.empty() && m.probB.size() != m.rho.size())
    return "probB has " + num(std::uint64_t{m.probB.size()}) + " entries, expected " +
           num(std::uint64_t{m.rho.size()});
  if (!m.prob_density_marks.empty() && p.svm_type != kOneClass)
    return "prob_density_marks is only valid for one-class SVM, got " +
           num(std::uint64_t{m.prob_density_marks.size()}) + " entries on svm_type " + type;

  // Expected coefficient rows: 0 for the single-class shape, otherwise n-1 with a minimum of 1.
  // For example, four classes need 3 rows, each with total_sv entries.
  const std::uint64_t rows = single_class ? 0 : std::max<std::uint64_t>(n - 1, 1);
  if (m.sv_coef.size() != rows)
    return "sv_coef has " + num(std::uint64_t{m.sv_coef.size()}) + " rows, expected " + num(rows);
  for (std::size_t r = 0; r < m.sv_coef.size(); ++r) {
    if (m.sv_coef[r].size() != total_sv)
      return "sv_coef row " + num(std::uint64_t{r}) + " has " +
             num(std::uint64_t{m.sv_coef[r].size()}) + " entries, expected " + num(total_sv);
    if (auto bad = first_not_finite(m.sv_coef[r], "sv_coef")) return bad;
  }
  if (auto bad = first_not_finite(m.rho, "rho")) return bad;
  if (auto bad = first_not_finite(m.probA, "probA")) return bad;
  if (auto bad = first_not_finite(m.probB, "probB")) return bad;
  if (auto bad = first_not_finite(m.prob_density_marks, "prob_density_marks")) return bad;
  for (std::size_t i = 0; i < m.SV.size(); ++i)
    if (auto bad = check_support_vector(m.SV[i], i + 1, p.kernel_type == kPrecomputed)) return bad;
  return std::nullopt;
}

// Each variable-length field is written as a count followed by its entries. read_model reads the
// fields back in exactly this order, so any change must be made to both functions.
void write_model(dravik::StateWriter& w, const Model& m) {
  const Parameters& p = m.param;
  w.u32(p.svm_type);
  w.u32(p.kernel_type);
  w.i32(p.degree);
  w.f64(p.gamma);
  w.f64(p.coef0);
  w.f64(p.cache_size);
  w.f64(p.eps);
  w.f64(p.C);
  w.u64(p.weight.size());
  for (const ClassWeight& cw : p.weight) {
    w.i32(cw.label);
    w.f64(cw.weight);
  }
  w.f64(p.nu);
  w.f64(p.p);
  w.boolean(p.shrinking);
  w.boolean(p.probability);
  w.u64(m.nr_class);
  w.u64(m.SV.size());
  for (const auto& sv : m.SV) {
    w.u64(sv.size());
    for (const FeatureNode& node : sv) {
      w.i32(node.index);
      w.f64(node.value);
    }
  }
  w.u64(m.sv_coef.size());
  for (const auto& row : m.sv_coef) w.f64_seq(row);
  w.f64_seq(m.rho);
  w.f64_seq(m.probA);
  w.f64_seq(m.probB);
  w.f64_seq(m.prob_density_marks);
  w.u64_seq(m.sv_indices);
  w.u64(m.label.size());
  for (std::int32_t v : m.label) w.i32(v);
  w.u64_seq(m.nSV);
}

Model read_model(dravik::StateReader& r) {
  Model m;
  Parameters& p = m.param;
  p.svm_type = r.u32();
  // Unknown type and kernel codes are rejected at once, so svm_type_name is never indexed out of
  // range.
  if (p.svm_type >= kSvmTypeCount) throw dravik::StateError(code_text("svm_type", p.svm_type));
  p.kernel_type = r.u32();
  if (p.kernel_type >= kKernelCount)
    throw dravik::StateError(code_text("kernel_type", p.kernel_type));
  p.degree = r.i32();
  p.gamma = r.f64();
  p.coef0 = r.f64();
  p.cache_size = r.f64();
  p.eps = r.f64();
  p.C = r.f64();
  p.weight = r.seq<ClassWeight>([&] {
    ClassWeight cw;
    cw.label = r.i32();
    cw.weight = r.f64();
    return cw;
  });
  p.nu = r.f64();
  p.p = r.f64();
  p.shrinking = r.boolean();
  p.probability = r.boolean();
  m.nr_class = r.u64();
  m.SV = r.seq<std::vector<FeatureNode>>([&] {
    return r.seq<FeatureNode>([&] {
      FeatureNode node;
      node.index = r.i32();
      node.value = r.f64();
      return node;
    });
  });
  m.sv_coef = r.seq<std::vector<double>>([&] { return r.f64_seq(); });
  m.rho = r.f64_seq();
  m.probA = r.f64_seq();
  m.probB = r.f64_seq();
  m.prob_density_marks = r.f64_seq();
  m.sv_indices = r.u64_seq();
  m.label = r.seq<std::int32_t>([&] { return r.i32(); });
  m.nSV = r.u64_seq();
  // A restored model must pass the same rules as any other, otherwise StateError is thrown. This
  // is what lets Predictor assume the shape.
  if (auto why = check_model(m)) throw dravik::StateError("model format error: " + *why);
  return m;
}

std::string unknown_kernel_text(std::uint32_t code) { return code_text("kernel_type", code); }

// Largest feature index over all nodes. Negative indices never raise it above the starting 0, so a
// problem without features gives 0.
std::int32_t Problem::max_index() const {
  std::int32_t k = 0;
  for (const svm_node& n : nodes) k = std::max(k, n.index);
  return k;
}

// One shared instance that holds no state. A function-local static is initialised once, safely
// across threads.
const Trainer& libsvm_trainer() {
  static const LibsvmTrainer trainer;
  return trainer;
}

void quiet() {
  // Set once: training tasks on other threads read LIBSVM's print hook and
  // stderr entry, so both are written before the first training and never again.
  static std::once_flag once;
  std::call_once(once, [] {
    svm_set_print_string_function(&print_nothing);
    discard_libsvm_stderr();
  });
}

// Copies the support vectors, labels and nSV into its own storage, but borrows m's sv_coef rows,
// rho, probA and probB. m must therefore outlive the Predictor and stay unchanged.
Predictor::Predictor(const Model& m) {
  const Parameters& p = m.param;
  // A precomputed kernel reads the query row at the position a support
  // vector's first value names: the query rows here carry no such numbers.
  if (p.kernel_type == kPrecomputed)
    refuse_prediction(
        "its kernel is \"precomputed\", which reads kernel values by sample serial "
        "number, and the rows to fill have none");
  const bool classification = is_classification(p.svm_type);
  const std::uint64_t n = m.nr_class, l = m.SV.size();
  // LIBSVM keeps these counts as int and indexes rho by class pair, so l, n and n(n-1)/2 must all
  // fit in an int.
  if (l > static_cast<std::uint64_t>(INT_MAX) || n > static_cast<std::uint64_t>(INT_MAX) ||
      (classification && static_cast<unsigned __int128>(n) * (n ? n - 1 : 0) / 2 > INT_MAX))
    refuse_prediction("it is larger than LIBSVM can hold");
  // The shape LIBSVM's prediction indexes; a model that passed check_model has it.
  bool shape_ok = classification
                      ? m.label.size() == n && m.nSV.size() == n &&
                            m.rho.size() >= n * (n ? n - 1 : 0) / 2 && m.sv_coef.size() + 1 >= n
                      : !m.rho.empty() && !m.sv_coef.empty();
  for (const auto& row : m.sv_coef) shape_ok = shape_ok && row.size() == l;
  if (classification && shape_ok) {
    std::uint64_t sum = 0;
    for (std::uint64_t c : m.nSV) {
      // Each count is compared before it is added, so `sum` never exceeds l and the subtraction
      // cannot wrap.
      shape_ok = shape_ok && c <= l - sum;
      if (!shape_ok) break;
      sum += c;
    }
    shape_ok = shape_ok && sum == l;
  }
  if (!shape_ok) throw dravik::InternalError("SVM model with inconsistent fields");

  std::size_t total = 0;
  // Reserves one extra node per support vector for the terminator added below.
  for (const auto& sv : m.SV) total += sv.size() + 1;
  nodes_.reserve(total);
  std::vector<std::size_t> starts;
  starts.reserve(l);
  for (const auto& sv : m.SV) {
    starts.push_back(nodes_.size());
    for (const FeatureNode& node : sv) nodes_.push_back({node.index, node.value});
    // The index -1 terminator that LIBSVM scans to at the end of each support vector.
    nodes_.push_back({-1, 0.0});
  }
  sv_.resize(l);
  // Pointers are taken only after nodes_ is completely filled, so they point at its final buffer.
  for (std::size_t i = 0; i < l; ++i) sv_[i] = nodes_.data() + starts[i];
  coef_.resize(m.sv_coef.size());
  for (std::size_t r = 0; r < m.sv_coef.size(); ++r)
    coef_[r] = const_cast<double*>(m.sv_coef[r].data());
  label_.assign(m.label.begin(), m.label.end());
  nsv_.assign(m.nSV.begin(), m.nSV.end());

  view_.param = to_libsvm(p);
  view_.nr_class = static_cast<int>(n);
  view_.l = static_cast<int>(l);
  view_.SV = sv_.data();
  view_.sv_coef = coef_.data();
  view_.rho = const_cast<double*>(m.rho.data());
  view_.probA = const_cast<double*>(m.probA.data());
  view_.probB = const_cast<double*>(m.probB.data());
  view_.sv_indices = nullptr;
  // Regression models have no labels or nSV, so those fields stay null.
  view_.label = label_.empty() ? nullptr : label_.data();
  view_.nSV = nsv_.empty() ? nullptr : nsv_.data();
  view_.free_sv = 0;
}

}  // namespace tesmo::svm
