#include "src/imputer/mice/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/imputer/mice/linalg.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/text.hpp"

namespace tesmo::mice {
namespace {

using dravik::Layout;

// The rows of column j that are observed and missing in the input, and the
// observed values. They depend on the input alone, so one scan per call
// serves every iteration.
struct ColumnRows {
  std::vector<std::size_t> observed;
  std::vector<std::size_t> missing;
  std::vector<double> targets;
  std::vector<std::uint8_t> is_observed;  // per row, 1 for an observed row
};

ColumnRows column_rows(const MatrixView& x, std::size_t j) {
  ColumnRows c;
  c.is_observed.resize(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double v = x(i, j);
    c.is_observed[i] = !std::isnan(v);
    if (std::isnan(v)) {
      c.missing.push_back(i);
    } else {
      c.observed.push_back(i);
      c.targets.push_back(v);
    }
  }
  return c;
}

std::vector<ColumnRows> all_column_rows(const MatrixView& x) {
  std::vector<ColumnRows> rows(x.cols);
  dravik::pool::for_each_index(0, x.cols, [&](std::size_t j) { rows[j] = column_rows(x, j); });
  return rows;
}

// The cells of `filled` at `rows`, every column but j, as a new column-major
// matrix.
Matrix gather(const MatrixView& filled, std::span<const std::size_t> rows, std::size_t j) {
  const std::size_t n = rows.size(), m = filled.cols;
  const std::size_t width = m ? m - 1 : 0;
  Matrix out = Matrix::uninit(n, width, Layout::ColMajor);
  if (n == 0 || width == 0) return out;
  double* dst = out.data();
  if (filled.row_stride == 1 || filled.rows <= 1) {
    // Column-major fill: each source column is one contiguous run.
    for (std::size_t k = 0; k < m; ++k) {
      if (k == j) continue;
      const double* src = filled.data + static_cast<std::ptrdiff_t>(k) * filled.col_stride;
      for (std::size_t t = 0; t < n; ++t) dst[t] = src[rows[t]];
      dst += n;
    }
    return out;
  }
  // Any other layout: read each row once and spread it over the columns.
  // The rows are scattered, so the hardware does not fetch them ahead: once
  // the fill outgrows the last-level cache every row would wait for memory.
  // The loads are therefore asked for kAhead rows in advance (the first
  // kAheadBytes of a long row: the hardware follows a row once it is read).
  constexpr std::size_t kAhead = 16, kAheadBytes = 512;
  const std::ptrdiff_t rs = filled.row_stride, cs = filled.col_stride;
  const bool contiguous_rows = cs == 1;
  const std::size_t ahead_bytes = std::min(m * sizeof(double), kAheadBytes);
  for (std::size_t t = 0; t < n; ++t) {
    if (contiguous_rows && t + kAhead < n) {
      const char* ahead = reinterpret_cast<const char*>(
          filled.data + static_cast<std::ptrdiff_t>(rows[t + kAhead]) * rs);
      for (std::size_t b = 0; b < ahead_bytes; b += 64) __builtin_prefetch(ahead + b);
      __builtin_prefetch(ahead + ahead_bytes - 1);
    }
    const double* row = filled.data + static_cast<std::ptrdiff_t>(rows[t]) * rs;
    std::size_t c = 0;
    for (std::size_t k = 0; k < m; ++k) {
      if (k == j) continue;
      dst[c * n + t] = row[static_cast<std::ptrdiff_t>(k) * cs];
      ++c;
    }
  }
  return out;
}

// gather() of the observed rows of a column-major fill, streaming every
// source column once: each cell is written, and the write position moves on
// only for an observed row, which needs no index loads and no branches.
Matrix gather_observed(const MatrixView& filled, const ColumnRows& rows, std::size_t j) {
  if (!(filled.row_stride == 1 || filled.rows <= 1)) return gather(filled, rows.observed, j);
  const std::size_t n = rows.observed.size(), m = filled.cols;
  const std::size_t width = m ? m - 1 : 0;
  if (n == 0 || width == 0) return Matrix::uninit(n, width, Layout::ColMajor);
  // One cell more than the matrix: after a column's last observed row the
  // unobserved rows still write once past it, into the next column's first
  // cell (written again right after) or, for the last column, into this one.
  if (n > std::numeric_limits<std::size_t>::max() / width - 1) throw std::bad_alloc();
  Matrix buffer = Matrix::uninit(n * width + 1, 1, Layout::ColMajor);
  const std::uint8_t* keep = rows.is_observed.data();
  double* dst = buffer.data();
  for (std::size_t k = 0; k < m; ++k) {
    if (k == j) continue;
    const double* src = filled.data + static_cast<std::ptrdiff_t>(k) * filled.col_stride;
    double* d = dst;
    for (std::size_t i = 0; i < filled.rows; ++i) {
      *d = src[i];
      d += keep[i];
    }
    dst += n;
  }
  return Matrix::adopt(buffer.data(), n, width, Layout::ColMajor, buffer.owner());
}

// Which of m columns `cols` lists (indices beyond m name no column).
std::vector<bool> listed(const std::optional<std::vector<std::uint64_t>>& cols, std::size_t m) {
  std::vector<bool> out(m, false);
  if (cols)
    for (std::uint64_t j : *cols)
      if (j < m) out[static_cast<std::size_t>(j)] = true;
  return out;
}

}  // namespace

namespace {

// The extremes of one column over a block of rows: of its observed cells and
// of its fills.
struct ColumnExtremes {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  double fill_lo = lo, fill_hi = hi;
  bool fill_nan = false;

  void add(double v, double f) {
    if (std::isnan(v)) {
      fill_nan |= std::isnan(f);
      fill_lo = std::min(fill_lo, f);
      fill_hi = std::max(fill_hi, f);
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  void add(const ColumnExtremes& o) {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
    fill_lo = std::min(fill_lo, o.fill_lo);
    fill_hi = std::max(fill_hi, o.fill_hi);
    fill_nan |= o.fill_nan;
  }
};

}  // namespace

std::vector<std::size_t> columns_filled_outside(
    const MatrixView& x, const MatrixView& filled,
    const std::optional<std::vector<std::uint64_t>>& skip) {
  // Blocks of rows, each read along x's layout, so that a row-major table
  // is read once rather than once per column; the extremes are exact, so the
  // blocks combine to the same answer in any order.
  constexpr std::size_t kBlock = 1024;
  const std::size_t m = x.cols, blocks = (x.rows + kBlock - 1) / kBlock;
  std::vector<ColumnExtremes> part(blocks * m);
  const bool by_row = x.col_stride == 1 && x.row_stride != 1;
  dravik::pool::for_each_index(0, blocks, [&](std::size_t b) {
    ColumnExtremes* e = part.data() + b * m;
    const std::size_t begin = b * kBlock, end = std::min(x.rows, begin + kBlock);
    if (by_row) {
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = 0; j < m; ++j) e[j].add(x(i, j), filled(i, j));
    } else {
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = begin; i < end; ++i) e[j].add(x(i, j), filled(i, j));
    }
  });
  const std::vector<bool> skipped = listed(skip, m);
  std::vector<std::size_t> cols;
  for (std::size_t j = 0; j < m; ++j) {
    if (skipped[j]) continue;
    ColumnExtremes c;
    for (std::size_t b = 0; b < blocks; ++b) c.add(part[b * m + j]);
    // One observed value gives no range to measure by: the model of such
    // a column (constant, or fitted on one row) fills it within rounding,
    // or off by any amount without iterating towards it.
    if (!(c.lo < c.hi)) continue;
    const double range = c.hi - c.lo;
    if (c.fill_nan || c.fill_lo < c.lo - range || c.fill_hi > c.hi + range) cols.push_back(j);
  }
  return cols;
}

ColumnSplit split(const MatrixView& filled, const MatrixView& x, std::size_t j) {
  ColumnRows rows = column_rows(x, j);
  ColumnSplit s;
  s.observed = gather_observed(filled, rows, j);
  s.missing = gather(filled, rows.missing, j);
  s.targets = std::move(rows.targets);
  s.missing_rows = std::move(rows.missing);
  return s;
}

void update_imputed(Matrix& filled, const std::vector<std::vector<double>>& predictions,
                    const std::vector<std::vector<std::size_t>>& missing_rows) {
  // Every column writes only its own cells: no two tasks share a cell.
  double* data = filled.data();
  const std::ptrdiff_t rs = filled.row_stride(), cs = filled.col_stride();
  dravik::pool::for_each_index(0, predictions.size(), [&](std::size_t j) {
    const std::vector<double>& p = predictions[j];
    const std::vector<std::size_t>& rows = missing_rows[j];
    double* col = data + static_cast<std::ptrdiff_t>(j) * cs;
    for (std::size_t k = 0; k < rows.size(); ++k)
      col[static_cast<std::ptrdiff_t>(rows[k]) * rs] = p[k];
  });
}

Mice Mice::make(std::uint64_t max_iter, std::string_view backend, double alpha,
                std::string_view pmm_backend, const std::optional<std::string>& encoding) {
  Mice m;
  m.max_iter = max_iter;
  const std::string name = ascii_lower(backend);
  if (name == "linear")
    m.backend = LinearRegression{};
  else if (name == "ridge")
    m.backend = Ridge{alpha, std::nullopt, true};
  else if (name == "pmm")
    m.backend = PMM::make(kPmmNeighbors, pmm_backend, alpha);
  else
    throw dravik::Failure(dravik::PyKind::ValueError, "Solver " + name + " not supported!");
  m.init = SimpleImputer::make(encoding);
  m.string_encoding = m.init.string_encoding;
  return m;
}

Mice Mice::fitted(const MatrixView& x,
                  const std::optional<std::vector<std::uint64_t>>& encoded_cols) const {
  Mice next;
  next.max_iter = max_iter;
  next.backend = backend;
  next.cat_backend = cat_backend;
  next.string_encoding = string_encoding;
  if (string_encoding) next.cat_columns = encoded_cols.value_or(std::vector<std::uint64_t>{});
  // Every column gets its mean, label-encoded ones too; the filler keeps its
  // own encoding and flag.
  next.init.string_encoding = init.string_encoding;
  next.init.is_fitted = init.is_fitted;
  next.init.fit_checked(x, std::nullopt);

  Matrix filled = Matrix::uninit(x.rows, x.cols, Layout::ColMajor);
  next.init.impute_into(x, filled);
  next.models = next.fit_impl(x, filled);
  next.fit_fills_outside = columns_filled_outside(x, filled.view(), next.cat_columns);
  next.n_iter = max_iter;
  next.is_fitted = true;
  return next;
}

std::vector<Solver> Mice::fit_impl(const MatrixView& x, Matrix& filled) const {
  const std::size_t m = x.cols;
  std::vector<Solver> fresh;
  fresh.reserve(m);
  const std::vector<bool> categorical = listed(cat_columns, m);
  for (std::size_t j = 0; j < m; ++j) fresh.push_back(categorical[j] ? cat_backend : backend);
  if (max_iter == 0 || m == 0) return fresh;
  prepare_blas(static_cast<std::size_t>(dravik::pool::num_threads()));

  const std::vector<ColumnRows> rows = all_column_rows(x);
  std::vector<std::vector<std::size_t>> missing_rows(m);
  for (std::size_t j = 0; j < m; ++j) missing_rows[j] = rows[j].missing;
  std::vector<std::vector<double>> predictions(m);
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    const MatrixView current = filled.view();
    dravik::pool::for_each_index(0, m, [&](std::size_t j) {
      {
        Matrix observed = gather_observed(current, rows[j], j);
        fresh[j].fit(observed.view(), rows[j].targets);
      }
      dravik::pool::check_cancelled();  // a column's solve on many rows takes a while
      Matrix missing = gather(current, rows[j].missing, j);
      predictions[j] = fresh[j].predict(missing.view());
    });
    update_imputed(filled, predictions, missing_rows);
  }
  return fresh;
}

void Mice::impute(const MatrixView& x, Matrix& filled) const {
  const std::size_t m = x.cols;
  if (max_iter == 0 || m == 0) return;
  prepare_blas(static_cast<std::size_t>(dravik::pool::num_threads()));
  std::vector<std::vector<std::size_t>> missing_rows(m);
  dravik::pool::for_each_index(0, m, [&](std::size_t j) {
    for (std::size_t i = 0; i < x.rows; ++i)
      if (std::isnan(x(i, j))) missing_rows[j].push_back(i);
  });
  std::vector<std::vector<double>> predictions(m);
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    const MatrixView current = filled.view();
    dravik::pool::for_each_index(0, m, [&](std::size_t j) {
      Matrix missing = gather(current, missing_rows[j], j);
      predictions[j] = models[j].predict(missing.view());
    });
    update_imputed(filled, predictions, missing_rows);
  }
}

void Mice::transform_into(const MatrixView& x, Matrix& out) const {
  init.impute_into(x, out);
  impute(x, out);
}

void Mice::write_state(dravik::StateWriter& w) const {
  w.u64(max_iter);
  w.u64(n_iter);
  backend.write_state(w);
  cat_backend.write_state(w);
  w.u64(models.size());
  for (const Solver& s : models) s.write_state(w);
  w.boolean(is_fitted);
  init.write_state(w);
  dravik::write_string_encoding(w, string_encoding);
  w.tag(cat_columns.has_value());
  if (cat_columns) w.u64_seq(*cat_columns);
}

Mice Mice::read_state(dravik::StateReader& r) {
  Mice m;
  m.max_iter = r.u64();
  m.n_iter = r.u64();
  m.backend = Solver::read_state(r);
  m.cat_backend = Solver::read_state(r);
  m.models = r.seq<Solver>([&] { return Solver::read_state(r); });
  m.is_fitted = r.boolean();
  m.init = SimpleImputer::read_state(r);
  m.string_encoding = dravik::read_string_encoding(r);
  if (r.tag()) m.cat_columns = r.u64_seq();
  return m;
}

}  // namespace tesmo::mice
