/*
 * Replaces missing cells with the fixed value, either into a given matrix or into a new one laid
 * out like the input, and serialises the record's fields.
 */
#include "src/imputer/constant.hpp"

#include "src/utils/fill.hpp"

namespace tesmo {

void ConstantImputer::fill_into(const dravik::MatrixView& x, dravik::Matrix& out) const {
  copy_filled(x, out, value);
}

dravik::Matrix ConstantImputer::fill(const dravik::MatrixView& x) const {
  dravik::Matrix out = dravik::Matrix::uninit(x.rows, x.cols, copy_layout(x));
  fill_into(x, out);
  return out;
}

void ConstantImputer::write_state(dravik::StateWriter& w) const {
  w.f64(value);
  w.u64(ncols);
  w.boolean(is_fitted);
  dravik::write_string_encoding(w, string_encoding);
}

// Reads the fields in the order write_state writes them, so a change to either must be made to
// both.
ConstantImputer ConstantImputer::read_state(dravik::StateReader& r) {
  ConstantImputer c;
  c.value = r.f64();
  c.ncols = r.u64();
  c.is_fitted = r.boolean();
  c.string_encoding = dravik::read_string_encoding(r);
  return c;
}

}  // namespace tesmo
