// MiceRS: the chained-equations imputer on the shared class frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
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

// The advice when fills of `cols` left their observed range; columns are
// named by label in a DataFrame, by position in an array.
std::string fills_outside_text(const std::vector<std::size_t>& cols, const dravik::Out& out) {
  constexpr std::size_t kNamed = 10;
  const auto* frame = std::get_if<dravik::PandasDataFrame>(&out);
  std::string names;
  for (std::size_t k = 0; k < cols.size() && k < kNamed; ++k) {
    if (k) names += ", ";
    const std::size_t j = cols[k];
    if (frame && j < frame->labels.size())
      names += "'" + frame->labels[j] + "'";
    else
      names += std::to_string(j);
  }
  if (cols.size() > kNamed) names += " and " + std::to_string(cols.size() - kNamed) + " more";
  return std::string("MiceRS filled column") + (cols.size() == 1 ? " " : "s ") + names +
         " with values more than one observed range outside the column's observed values; the "
         "iterations may be diverging, and a smaller max_iter keeps the fills nearer the data";
}

void warn_fills_outside(const std::vector<std::size_t>& cols, const dravik::Out& out) {
  if (!cols.empty()) warn(fills_outside_text(cols, out).c_str());
}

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

  // The fit's own fills, as its iterations left them; a filter that turns
  // the warning into an error fails the fit.
  static void advise_fit(const Record& next, const dravik::Converted& table) {
    warn_fills_outside(next.fit_fills_outside, table.out);
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) throw Error(NotFitted{});
  }

  static std::size_t fitted_columns(const Record& r) { return r.models.size(); }

  static py::Ref transform(const Record& r, const dravik::Converted& table) {
    dravik::check_feature_mismatch(r.models.size(), table.cells.cols);
    std::vector<std::size_t> outside;
    py::Ref result = dravik::filled_result(table, [&](dravik::Matrix& out) {
      r.transform_into(table.cells, out);
      // Label-encoded columns are filled with codes of their categories.
      outside =
          mice::columns_filled_outside(table.cells, out.view(), dravik::encoded_columns(table));
    });
    warn_fills_outside(outside, table.out);
    return result;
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
