#include "src/imputer/missforest/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "dravik/src/lib/pool.hpp"
#include "src/utils/errors.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

// Rows scanned together for missing cells, and so the rows of one
// prediction task.
constexpr std::size_t kRowsPerBlock = 2048;

}  // namespace

MissForest MissForest::make(std::uint64_t n_trees, std::uint64_t max_depth,
                            std::uint64_t min_samples_leaf, std::optional<std::uint64_t> seed,
                            const std::optional<std::string>& encoding) {
  MissForest m;
  m.n_trees = n_trees;
  m.max_depth = max_depth;
  m.min_samples_leaf = min_samples_leaf;
  m.generator = seed ? ChaCha12Rng(*seed) : ChaCha12Rng::from_entropy();
  m.init = SimpleImputer::make(encoding);
  m.string_encoding = m.init.string_encoding;
  return m;
}

MissForest MissForest::fitted_on(const MatrixView& x) const {
  MissForest next;
  next.init.string_encoding = init.string_encoding;
  next.n_trees = n_trees;
  next.generator = generator;
  next.max_depth = max_depth;
  next.min_samples_leaf = min_samples_leaf;
  next.string_encoding = string_encoding;
  next.fit_impl(x);
  next.is_fitted = true;
  return next;
}

void MissForest::fit_impl(const MatrixView& x) {
  std::vector<std::uint64_t> seeds(x.cols);
  for (std::uint64_t& s : seeds) s = generator.next_u64();
  init.fit_impl(x, std::nullopt);
  // Column-major, the layout in which the trees read their features.
  Matrix filled = Matrix::uninit(x.rows, x.cols, Layout::ColMajor);
  init.impute_into(x, filled);
  forests = grow_forests(x, filled.view(), settings(), seeds);
}

void MissForest::impute_into(const MatrixView& x, Matrix& out) const {
  const std::size_t rows = x.rows, cols = x.cols;
  if (cols != forests.size())
    throw Error(ShapeMismatch{"the forests were grown for " + std::to_string(forests.size()) +
                              " columns, the table has " + std::to_string(cols)});
  // The snapshot that every forest reads: row-major, so a row is one run.
  const Matrix snapshot = init.impute(x);
  if (out.layout() == Layout::RowMajor && out.rows() == rows && out.cols() == cols) {
    if (out.size()) std::memcpy(out.data(), snapshot.data(), out.size() * sizeof(double));
  } else {
    init.impute_into(x, out);
  }
  if (rows == 0 || cols == 0) return;

  // The missing cells, per block of rows and column, as offsets in the block.
  const std::size_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
  std::vector<std::vector<std::uint32_t>> missing(blocks * cols);
  dravik::pool::for_each_index(0, blocks, [&](std::size_t b) {
    const std::size_t lo = b * kRowsPerBlock, hi = std::min(rows, lo + kRowsPerBlock);
    for (std::size_t i = lo; i < hi; ++i)
      for (std::size_t j = 0; j < cols; ++j)
        if (std::isnan(x(i, j)))
          missing[b * cols + j].push_back(static_cast<std::uint32_t>(i - lo));
  });
  // Tasks of one column follow each other, so its forest stays in cache.
  const double* snap = snapshot.data();
  dravik::pool::for_each_index(0, blocks * cols, [&](std::size_t task) {
    const std::size_t j = task / blocks, b = task % blocks;
    const RandomForest& forest = forests[j];
    for (std::uint32_t offset : missing[b * cols + j]) {
      const std::size_t i = b * kRowsPerBlock + offset;
      out(i, j) = forest.predict_skipping(snap + i * cols, j);
    }
  });
}

Matrix MissForest::impute(const MatrixView& x) const {
  Matrix out = Matrix::uninit(x.rows, x.cols, Layout::RowMajor);
  impute_into(x, out);
  return out;
}

}  // namespace tesmo
