// Predictive mean matching: the inner regression's prediction, then a donor
// drawn among the nearest observed values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dravik/src/lib/pool.hpp"
#include "src/imputer/mice/backend.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/simd.hpp"
#include "src/utils/text.hpp"

namespace tesmo::mice {
namespace {

constexpr std::array<const char*, 2> kPmmBackends = {"linear", "ridge"};
constexpr std::array<const char*, 2> kRidgeAlphas = {"0.0", "1.0"};
constexpr double kUnfilledSlot = std::numeric_limits<double>::max();

// Donors tested together by the skipping scan of the slot search.
constexpr std::size_t kDonorBlock = 16;

// Whether any of the kDonorBlock donors at `d` is strictly nearer to `p`
// than `limit` (never for NaN), with the very test of the slot search.
bool any_nearer(const double* d, double p, double limit) {
  const simd::f64x2 vp = simd::splat<simd::f64x2>(p), vl = simd::splat<simd::f64x2>(limit);
  bool hit = false;
  for (std::size_t u = 0; u < kDonorBlock; u += 2) {
    hit |= simd::any(simd::magnitude(simd::load<simd::f64x2>(d + u) - vp) < vl);  // false for NaN
  }
  return hit;
}

}  // namespace

// --- PMM ---------------------------------------------------------------------------

PMM::PMM(std::uint64_t n, Solver model)
    : n_neighbors(n), model_(std::make_unique<Solver>(std::move(model))) {}

PMM PMM::make(std::uint64_t n, std::string_view backend, std::optional<double> alpha) {
  const std::string name = ascii_lower(backend);
  if (name == "linear") return PMM(n, LinearRegression{});
  if (name == "ridge") {
    if (!alpha)
      throw Error(
          UnsupportedValue{"None", "Ridge.alpha", std::span<const char* const>(kRidgeAlphas)});
    return PMM(n, Ridge{*alpha, std::nullopt, true});
  }
  throw Error(UnsupportedValue{name, "PMM.Backend", std::span<const char* const>(kPmmBackends)});
}

PMM::PMM(const PMM& other) {
  std::lock_guard<std::mutex> hold(other.lock_);
  n_neighbors = other.n_neighbors;
  pool = other.pool;
  model_ = std::make_unique<Solver>(*other.model_);
  sampler_ = other.sampler_;
}

PMM::PMM(PMM&& other) noexcept {
  std::lock_guard<std::mutex> hold(other.lock_);
  n_neighbors = other.n_neighbors;
  pool = std::move(other.pool);
  model_ = std::move(other.model_);
  sampler_ = other.sampler_;
}

PMM& PMM::operator=(const PMM& other) {
  if (this != &other) *this = PMM(other);
  return *this;
}

PMM& PMM::operator=(PMM&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock hold(lock_, other.lock_);
  n_neighbors = other.n_neighbors;
  pool = std::move(other.pool);
  model_ = std::move(other.model_);
  sampler_ = other.sampler_;
  return *this;
}

PMM::~PMM() = default;

std::array<std::uint64_t, 4> PMM::sampler_state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sampler_.state();
}

void PMM::fit(const MatrixView& x, std::span<const double> y) {
  std::vector<double> observed;
  observed.reserve(y.size());
  for (double v : y)
    if (!std::isnan(v)) observed.push_back(v);
  pool = std::move(observed);
  model_->fit(x, y);
}

double PMM::sample(std::span<const double> values) const {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::lock_guard<std::mutex> hold(lock_);
  return values[sampler_.index_below(values.size())];
}

std::vector<double> PMM::predict(const MatrixView& x) const {
  const std::vector<double> p = model_->predict(x);
  if (!pool) throw Error(NotFitted{});
  const std::vector<double>& donors = *pool;
  const std::size_t total = donors.size();
  std::vector<double> out(x.rows, 0.0);
  if (x.rows == 0) return out;
  if (n_neighbors >= total) {
    for (std::size_t i = 0; i < x.rows; ++i) out[i] = sample(donors);
    return out;
  }
  if (n_neighbors == 0) throw Error(InvalidOperation{"computing argmax on empty array!"});

  // One pass over the pool per row, keeping the n nearest donors; the
  // farthest slot is looked for again only after it was replaced.
  const std::size_t n = static_cast<std::size_t>(n_neighbors);
  std::vector<double> slots(n), gaps(n), kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < x.rows; ++i) {
    // Each row scans every donor: a tall column takes seconds.
    if (i % 1024 == 0) dravik::pool::check_cancelled();
    const double pi = p[i];
    std::fill(slots.begin(), slots.end(), kUnfilledSlot);
    std::fill(gaps.begin(), gaps.end(), std::fabs(kUnfilledSlot - pi));
    std::pair<std::size_t, double> farthest = argmax(gaps);
    std::size_t k = 0;
    while (k < total) {
      // Most donors are no nearer than the farthest slot: skip them a block
      // at a time, with the same test the slots use.
      const double limit = farthest.second;
      while (k + kDonorBlock <= total && !any_nearer(donors.data() + k, pi, limit))
        k += kDonorBlock;
      const std::size_t stop = std::min(total, k + kDonorBlock);
      for (; k < stop; ++k) {
        const double d = std::fabs(donors[k] - pi);
        if (d < farthest.second) {
          slots[farthest.first] = donors[k];
          gaps[farthest.first] = d;
          farthest = argmax(gaps);
        }
      }
    }
    kept.clear();
    for (double v : slots)
      if (v < kUnfilledSlot) kept.push_back(v);
    out[i] = sample(kept);
  }
  return out;
}

}  // namespace tesmo::mice
