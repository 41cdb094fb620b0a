// SVMImputerRS: one support vector machine per column, on the shared class
// frame. Reports use before fitting with scikit-learn's NotFittedError.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "src/imputer/svm.hpp"
#include "src/module/binding.hpp"
#include "src/module/classes.hpp"
#include "src/module/frame.hpp"

namespace tesmo {
namespace {

struct SvmBinding {
  using Record = SVMImputer;
  static constexpr const char* kName = "SVMImputerRS";
  static constexpr const char* kModule = "tesmo.tesmo";
  static constexpr const char* kDoc = "SVMImputerRS(kernel=\"linear\", encoding=None)\n--\n\n";
  static constexpr const char* kRecordName = "SVMImputer";
  static constexpr const char* kFitParam = "data";
  static constexpr std::array<const char*, 2> kParams = {"kernel", "encoding"};
  static constexpr std::size_t kRequired = 0;

  static Record construct(std::span<PyObject* const> args) {
    const std::string kernel = args[0] ? dravik::args::text(args[0], "kernel") : "linear";
    const std::optional<std::string> encoding = dravik::args::optional_text(args[1], "encoding");
    return SVMImputer::make(lowercase(kernel), encoding);
  }

  static Record fitted(const Record& current, const dravik::Converted& table) {
    const auto encoded = dravik::encoded_columns(table);
    return current.fitted(table.cells, encoded);
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) dravik::raise_not_fitted();
  }

  static std::size_t fitted_columns(const Record& r) { return r.models.size(); }

  static py::Ref transform(const Record& r, const dravik::Converted& table) {
    dravik::check_feature_mismatch(r.models.size(), table.cells.cols);
    return dravik::filled_result(table,
                                 [&](dravik::Matrix& out) { r.impute_into(table.cells, out); });
  }

  static PyObject* get_is_fitted(PyObject* self, void*);
  static PyObject* get_kernel(PyObject* self, void*);

  static PyMethodDef methods[];
  static PyGetSetDef getset[];
};

using SvmFrame = Frame<SvmBinding>;

PyObject* SvmBinding::get_is_fitted(PyObject* self, void*) {
  return SvmFrame::read(self, [](const Record& r) { return PyBool_FromLong(r.is_fitted); });
}

PyObject* SvmBinding::get_kernel(PyObject* self, void*) {
  return SvmFrame::read(self, [](const Record& r) {
    return PyUnicode_FromString(SVMImputer::kernel_name(r.kernel));
  });
}

PyMethodDef SvmBinding::methods[] = {
    SvmFrame::fit_def(),      SvmFrame::transform_def(), SvmFrame::fit_transform_def(),
    SvmFrame::getstate_def(), SvmFrame::setstate_def(),  {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef SvmBinding::getset[] = {
    {"is_fitted", &SvmBinding::get_is_fitted, nullptr, nullptr, nullptr},
    {"kernel", &SvmBinding::get_kernel, nullptr, nullptr, nullptr},
    SvmFrame::encoding_def(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* svm_imputer_class() { return SvmFrame::type(); }

}  // namespace tesmo
