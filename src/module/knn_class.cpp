// KnnImputerRS: the k-nearest-neighbours imputer on the shared class frame,
// with its read/write property `k` and the read-only `metric` and `weights`.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "src/imputer/knn.hpp"
#include "src/module/binding.hpp"
#include "src/module/classes.hpp"
#include "src/module/frame.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/fill.hpp"

namespace tesmo {
namespace {

constexpr const char* kNoCategoricalMetricWarning =
    "Passed Label encoding but didn't select a metric that supports categoricals! Please pass "
    "one of the metrics that support categoricals [gower]";

struct KnnBinding {
  using Record = KnnImputer;
  static constexpr const char* kName = "KnnImputerRS";
  static constexpr const char* kModule = "tesmo.tesmo";
  static constexpr const char* kDoc =
      "KnnImputerRS(k=5, metric=\"nan_euclid\", weights=\"uniform\", encoding=None)\n--\n\n";
  static constexpr const char* kRecordName = "KnnImputerRS";
  static constexpr const char* kFitParam = "data";
  static constexpr std::array<const char*, 4> kParams = {"k", "metric", "weights", "encoding"};
  static constexpr std::size_t kRequired = 0;

  static Record construct(std::span<PyObject* const> args) {
    // Every argument is converted before any of them is checked.
    const std::uint64_t k = args[0] ? dravik::args::u64(args[0], "k") : 5;
    const std::string metric = args[1] ? dravik::args::text(args[1], "metric") : "nan_euclid";
    const std::string weights = args[2] ? dravik::args::text(args[2], "weights") : "uniform";
    const std::optional<std::string> encoding = dravik::args::optional_text(args[3], "encoding");
    return KnnImputer::make(k, lowercase(metric), lowercase(weights), encoding);
  }

  // Before the table is looked at, on every such fit; a filter that turns
  // the warning into an error fails the fit.
  static void before_fit_conversion(const Record& current) {
    if (current.encoding_without_categorical_metric()) warn(kNoCategoricalMetricWarning);
  }

  static Record fitted(const Record& current, const dravik::Converted& table) {
    return current.fitted(table.cells, table.info);
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) throw Error(NotFitted{});
  }

  static std::size_t fitted_columns(const Record& r) { return r.data ? r.data->cols() : 0; }

  static py::Ref transform(const Record& r, const dravik::Converted& table) {
    // Only a restored state says fitted without a training table.
    if (!r.data) throw Error(NotFitted{});
    dravik::check_feature_mismatch(r.data->cols(), table.cells.cols);
    return dravik::filled_result(
        table, [&](dravik::Matrix& out) { r.impute_into(table.cells, out); },
        copy_layout(table.cells));
  }

  static PyObject* get_k(PyObject* self, void*);
  static int set_k(PyObject* self, PyObject* value, void*);
  static PyObject* get_metric(PyObject* self, void*);
  static PyObject* get_weights(PyObject* self, void*);

  static PyMethodDef methods[];
  static PyGetSetDef getset[];
};

using KnnFrame = Frame<KnnBinding>;

PyObject* KnnBinding::get_k(PyObject* self, void*) {
  return KnnFrame::read(self, [](const Record& r) { return PyLong_FromUnsignedLongLong(r.k); });
}

int KnnBinding::set_k(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  std::uint64_t k = 0;
  // Converted before the object is taken, so a bad value never meets the guard.
  if (py::guarded<int>(-1, [&] {
        k = dravik::args::u64(value, "k");
        return 0;
      }) < 0)
    return -1;
  return KnnFrame::write(self, [k](Record& r) { r.k = k; });
}

PyObject* KnnBinding::get_metric(PyObject* self, void*) {
  return KnnFrame::read(self,
                        [](const Record& r) { return PyUnicode_FromString(r.metric_name()); });
}

PyObject* KnnBinding::get_weights(PyObject* self, void*) {
  return KnnFrame::read(self,
                        [](const Record& r) { return PyUnicode_FromString(r.weights_name()); });
}

PyMethodDef KnnBinding::methods[] = {
    KnnFrame::fit_def(),      KnnFrame::transform_def(), KnnFrame::fit_transform_def(),
    KnnFrame::getstate_def(), KnnFrame::setstate_def(),  {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef KnnBinding::getset[] = {
    {"k", &KnnBinding::get_k, &KnnBinding::set_k, nullptr, nullptr},
    KnnFrame::encoding_def(),
    {"weights", &KnnBinding::get_weights, nullptr, nullptr, nullptr},
    {"metric", &KnnBinding::get_metric, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* knn_imputer_class() { return KnnFrame::type(); }

}  // namespace tesmo
