// ConstantImputerRS: fills every missing cell with one number, on the shared
// class frame. Unlike the other imputers it takes any text as `encoding`, has
// its own not-fitted TypeError and warns that categorical handling is partial.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "src/imputer/constant.hpp"
#include "src/module/binding.hpp"
#include "src/module/classes.hpp"
#include "src/module/frame.hpp"
#include "src/utils/fill.hpp"

namespace tesmo {
namespace {

constexpr const char* kPartialEncodingWarning =
    "\"Encoding Parameter is passed, but categorical handling is incomplete\" [ConstantImputer]";

struct ConstantBinding {
  using Record = ConstantImputer;
  static constexpr const char* kName = "ConstantImputerRS";
  static constexpr const char* kModule = "tesmo.tesmo";
  static constexpr const char* kDoc = "ConstantImputerRS(value=0.0, encoding=None)\n--\n\n";
  static constexpr const char* kRecordName = "ConstantImputer";
  static constexpr const char* kFitParam = "_data";
  static constexpr std::array<const char*, 2> kParams = {"value", "encoding"};
  static constexpr std::size_t kRequired = 0;

  static Record construct(std::span<PyObject* const> args) {
    Record r;
    if (args[0]) r.value = dravik::args::f64(args[0], "value");
    // Any text at all selects label encoding; there is nothing to refuse.
    if (dravik::args::optional_text(args[1], "encoding"))
      r.string_encoding = dravik::StringEncoding::Label;
    return r;
  }

  static Record fitted(const Record& current, const dravik::Converted& table) {
    dravik::raise_if_nan_col(table.cells);
    // The column count is taken only now, so that a fit that fails leaves
    // later transforms checked against the table of the last good fit.
    Record next = current;
    next.ncols = table.cells.cols;
    next.is_fitted = true;
    return next;
  }

  // Once the table has passed its checks; a filter that turns the warning
  // into an error fails the fit.
  static void after_fitted(const Record& current) {
    if (current.string_encoding) warn(kPartialEncodingWarning);
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) throw_not_fitted_type_error();
  }

  static std::size_t fitted_columns(const Record& r) { return r.ncols; }

  static py::Ref transform(const Record& r, dravik::Converted& table) {
    dravik::check_feature_mismatch(r.ncols, table.cells.cols);
    const std::vector<double> fill(table.cells.cols, r.value);
    return dravik::column_filled_result(
        table, fill, [&](dravik::Matrix& out) { r.fill_into(table.cells, out); },
        copy_layout(table.cells));
  }

  static PyObject* zero(PyObject*, PyObject*);
  static PyObject* rgs(PyObject* self, PyObject*);

  static PyMethodDef methods[];
  static PyGetSetDef getset[];
};

using ConstantFrame = Frame<ConstantBinding>;

PyObject* ConstantBinding::zero(PyObject*, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [] { return ConstantFrame::wrap(ConstantImputer{}); });
}

PyObject* ConstantBinding::rgs(PyObject* self, PyObject*) {
  return ConstantFrame::read(self, [](const Record& r) -> PyObject* {
    py::Ref item = r.string_encoding ? py::str("label") : py::Ref::borrow(Py_None);
    return PyTuple_Pack(1, item.get());
  });
}

PyMethodDef ConstantBinding::methods[] = {
    {"zero", &ConstantBinding::zero, METH_NOARGS | METH_STATIC, "zero()\n--\n\n"},
    ConstantFrame::fit_def(),
    ConstantFrame::transform_def(),
    ConstantFrame::fit_transform_def(),
    {"_rgs__", &ConstantBinding::rgs, METH_NOARGS, "_rgs__($self)\n--\n\n"},
    ConstantFrame::getstate_def(),
    ConstantFrame::setstate_def(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ConstantBinding::getset[] = {
    ConstantFrame::encoding_def(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* constant_imputer_class() { return ConstantFrame::type(); }

}  // namespace tesmo
