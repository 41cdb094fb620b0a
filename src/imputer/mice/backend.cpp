// The dispatch of `Solver` to its model, and the state bytes of every model.
#include "src/imputer/mice/backend.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/utils/overload.hpp"

namespace tesmo::mice {

// Forwards fit and predict to whichever model the Solver holds, and turns each model into state
// bytes and back. The bytes are the variant index, then the model's fields in a fixed order, so
// writing and reading must change together. An optional array is a presence tag followed by the
// array when present. A PMM record carries its inner Solver, read recursively one level deeper
// each time.
void Solver::fit(const MatrixView& x, std::span<const double> y) {
  std::visit([&](auto& m) { m.fit(x, y); }, model);
}

std::vector<double> Solver::predict(const MatrixView& x) const {
  return std::visit([&](const auto& m) { return m.predict(x); }, model);
}

void Solver::write_state(dravik::StateWriter& w) const {
  // read_solver maps this index back through its switch, so reordering Model's alternatives
  // changes what old state bytes decode to.
  w.u32(static_cast<std::uint32_t>(model.index()));
  auto optional_array = [&](const std::optional<std::vector<double>>& a) {
    w.tag(a.has_value());
    if (a) w.array1(*a);
  };
  std::visit(Overload{
                 [&](const LinearRegression& m) {
                   optional_array(m.coefficients);
                   w.boolean(m.bias);
                 },
                 [&](const LogisticRegression& m) {
                   // The coefficients are a Weights matrix, so the tag is written here and the
                   // array as two-dimensional through view().
                   w.tag(m.coefficients.has_value());
                   if (m.coefficients) w.array2(m.coefficients->view());
                   w.u64(m.n_classes);
                   w.boolean(m.bias);
                 },
                 [&](const PMM& m) {
                   w.u64(m.n_neighbors);
                   optional_array(m.pool);
                   // The inner model goes last, after n_neighbors and the pool; read_solver reads
                   // in that same order.
                   m.model().write_state(w);
                 },
                 [&](const Ridge& m) {
                   w.f64(m.alpha);
                   optional_array(m.coefficients);
                   w.boolean(m.bias);
                 },
             },
             model);
}

namespace {

std::optional<std::vector<double>> read_optional_array(dravik::StateReader& r) {
  if (!r.tag()) return std::nullopt;
  return r.array1();
}

Solver read_solver(dravik::StateReader& r, int pmm_depth) {
  switch (r.variant(4)) {
    case 0: {
      LinearRegression m;
      m.coefficients = read_optional_array(r);
      m.bias = r.boolean();
      return m;
    }
    case 1: {
      LogisticRegression m;
      if (r.tag()) {
        Matrix a = r.array2();
        // Copies the read matrix's a.size() cells, in its storage order, into a Weights of the
        // same shape.
        Weights w{a.rows(), a.cols(), std::vector<double>(a.data(), a.data() + a.size())};
        m.coefficients = std::move(w);
      }
      m.n_classes = r.u64();
      m.bias = r.boolean();
      return m;
    }
    case 2: {
      // Checked before any byte of the record is read, which bounds the recursion: depth 64 throws
      // at once.
      if (pmm_depth >= Solver::kMaxPmmNesting)
        throw dravik::StateError("PMM models nested deeper than " +
                                 std::to_string(Solver::kMaxPmmNesting));
      const std::uint64_t n = r.u64();
      // The pool is read before the inner model because that is the byte order. It is assigned
      // after construction because the constructor takes only the count and the model.
      std::optional<std::vector<double>> pool = read_optional_array(r);
      PMM m(n, read_solver(r, pmm_depth + 1));
      m.pool = std::move(pool);
      return m;
    }
    // Index 3, Ridge.
    default: {
      Ridge m;
      m.alpha = r.f64();
      m.coefficients = read_optional_array(r);
      m.bias = r.boolean();
      return m;
    }
  }
}

}  // namespace

Solver Solver::read_state(dravik::StateReader& r) { return read_solver(r, 0); }

}  // namespace tesmo::mice
