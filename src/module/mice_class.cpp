// MiceRS: the chained-equations imputer on the shared class frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "src/imputer/mice/model.hpp"
#include "src/module/binding.hpp"
#include "src/module/classes.hpp"
#include "src/module/frame.hpp"
#include "src/utils/errors.hpp"

namespace tesmo {
namespace {

struct MiceBinding {
  using Record = mice::Mice;
  static constexpr const char* kName = "MiceRS";
  static constexpr const char* kModule = "tesmo.tesmo";
  static constexpr const char* kDoc =
      "MiceRS(max_iter=10, backend=\"linear\", alpha=1.0, pmm_backend=\"linear\", "
      "encoding=None)\n--\n\n";
  static constexpr const char* kRecordName = "Mice";
  static constexpr const char* kFitParam = "data";
  static constexpr std::array<const char*, 5> kParams = {"max_iter", "backend", "alpha",
                                                         "pmm_backend", "encoding"};
  static constexpr std::size_t kRequired = 0;

  static Record construct(std::span<PyObject* const> args) {
    // Every argument is converted, in order, before any value is checked.
    const std::uint64_t max_iter = args[0] ? dravik::args::u64(args[0], "max_iter") : 10;
    const std::string backend = args[1] ? dravik::args::text(args[1], "backend") : "linear";
    const double alpha = args[2] ? dravik::args::f64(args[2], "alpha") : 1.0;
    const std::string pmm_backend = args[3] ? dravik::args::text(args[3], "pmm_backend") : "linear";
    const std::optional<std::string> encoding = dravik::args::optional_text(args[4], "encoding");
    return mice::Mice::make(max_iter, lowercase(backend), alpha, lowercase(pmm_backend), encoding);
  }

  static Record fitted(const Record& current, const dravik::Converted& table) {
    const auto encoded = dravik::encoded_columns(table);
    return current.fitted(table.cells, encoded);
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) throw Error(NotFitted{});
  }

  static std::size_t fitted_columns(const Record& r) { return r.models.size(); }

  static py::Ref transform(const Record& r, const dravik::Converted& table) {
    dravik::check_feature_mismatch(r.models.size(), table.cells.cols);
    return dravik::filled_result(table,
                                 [&](dravik::Matrix& out) { r.transform_into(table.cells, out); });
  }

  static PyObject* n_iter(PyObject* self, void*);

  static PyMethodDef methods[];
  static PyGetSetDef getset[];
};

using MiceFrame = Frame<MiceBinding>;

PyObject* MiceBinding::n_iter(PyObject* self, void*) {
  return MiceFrame::read(
      self, [](const Record& r) -> PyObject* { return PyLong_FromUnsignedLongLong(r.n_iter); });
}

PyMethodDef MiceBinding::methods[] = {
    MiceFrame::fit_def(),      MiceFrame::transform_def(), MiceFrame::fit_transform_def(),
    MiceFrame::getstate_def(), MiceFrame::setstate_def(),  {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef MiceBinding::getset[] = {
    MiceFrame::encoding_def(),
    {"_n_iter", &MiceBinding::n_iter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* mice_class() { return MiceFrame::type(); }

}  // namespace tesmo
