// SimpleImputerRS: the mean/mode imputer on the shared class frame.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "src/imputer/simple.hpp"
#include "src/module/classes.hpp"
#include "src/module/frame.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/fill.hpp"

namespace tesmo {
namespace {

struct SimpleBinding {
  using Record = SimpleImputer;
  static constexpr const char* kName = "SimpleImputerRS";
  static constexpr const char* kModule = "tesmo.tesmo";
  static constexpr const char* kDoc = "SimpleImputerRS(encoding=None)\n--\n\n";
  static constexpr const char* kRecordName = "SimpleImputer";
  static constexpr const char* kFitParam = "data";
  static constexpr std::array<const char*, 1> kParams = {"encoding"};
  static constexpr std::size_t kRequired = 0;

  static Record construct(std::span<PyObject* const> args) {
    return SimpleImputer::make(dravik::args::optional_text(args[0], "encoding"));
  }

  static Record fitted(const Record& current, const dravik::Converted& table) {
    // A float64 array has no categorical columns; any other table lists its
    // label-encoded ones, possibly none.
    const auto categorical = dravik::encoded_columns(table);
    Record next;
    next.string_encoding = current.string_encoding;
    next.fit_checked(table.cells, categorical);
    next.is_fitted = true;
    return next;
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) throw Error(NotFitted{});
  }

  static std::size_t fitted_columns(const Record& r) {
    return r.sample_means ? r.sample_means->size() : 0;
  }

  static py::Ref transform(const Record& r, dravik::Converted& table) {
    // Only a state that says fitted without fill values gets here without them.
    if (!r.sample_means) throw Error(NotFitted{});
    dravik::check_feature_mismatch(r.sample_means->size(), table.cells.cols);
    const std::vector<double> fill = r.fill_values(table.cells);
    return dravik::column_filled_result(
        table, fill, [&](dravik::Matrix& out) { copy_filled(table.cells, out, fill); });
  }

  static PyMethodDef methods[];
  static PyGetSetDef getset[];
};

using SimpleFrame = Frame<SimpleBinding>;

PyMethodDef SimpleBinding::methods[] = {
    SimpleFrame::fit_def(),      SimpleFrame::transform_def(), SimpleFrame::fit_transform_def(),
    SimpleFrame::getstate_def(), SimpleFrame::setstate_def(),  {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef SimpleBinding::getset[] = {
    SimpleFrame::encoding_def(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* simple_imputer_class() { return SimpleFrame::type(); }

}  // namespace tesmo
