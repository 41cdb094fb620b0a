// MissForest: the forest imputer on the shared class frame. It departs from
// the other classes: its class lives in "builtins", it has no `encoding`
// property and no state methods (so pickling it raises TypeError), every fit
// warns that it is experimental before the object is taken, and fit accepts
// columns that are missing in every row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "src/imputer/missforest/model.hpp"
#include "src/module/binding.hpp"
#include "src/module/classes.hpp"
#include "src/module/frame.hpp"

namespace tesmo {
namespace {

constexpr const char* kExperimentalWarning =
    "MissForest is currently experimental and may produce unexpected results.";
constexpr const char* kPartialEncodingWarning =
    "Encoding Parameter is passed, but categorical handling is incomplete";

struct ForestBinding {
  using Record = MissForest;
  static constexpr const char* kName = "MissForest";
  static constexpr const char* kModule = "builtins";
  static constexpr const char* kDoc =
      "MissForest(n_trees=15, max_depth=15, min_samples_leaf=5, seed=None, encoding=None)"
      "\n--\n\n";
  static constexpr const char* kFitParam = "data";
  static constexpr std::array<const char*, 5> kParams = {"n_trees", "max_depth", "min_samples_leaf",
                                                         "seed", "encoding"};
  static constexpr std::size_t kRequired = 0;

  static Record construct(std::span<PyObject* const> args) {
    const std::uint64_t n_trees = args[0] ? dravik::args::u64(args[0], "n_trees") : 15;
    const std::uint64_t max_depth = args[1] ? dravik::args::u64(args[1], "max_depth") : 15;
    const std::uint64_t min_samples_leaf =
        args[2] ? dravik::args::u64(args[2], "min_samples_leaf") : 5;
    const std::optional<std::uint64_t> seed = dravik::args::optional_u64(args[3], "seed");
    const std::optional<std::string> encoding = dravik::args::optional_text(args[4], "encoding");
    return MissForest::make(n_trees, max_depth, min_samples_leaf, seed, encoding);
  }

  static void before_fit() { warn(kExperimentalWarning); }

  static void before_fit_conversion(const Record& current) {
    if (current.string_encoding) warn(kPartialEncodingWarning);
  }

  static Record fitted(const Record& current, const dravik::Converted& table) {
    return current.fitted_on(table.cells);
  }

  static void before_transform_conversion(const Record& r) {
    if (!r.is_fitted) throw_not_fitted_type_error();
  }

  static py::Ref transform(const Record& r, const dravik::Converted& table) {
    // Forests grown for wider rows must never read past a narrower one, and
    // a wider table would meet columns without a mean.
    dravik::check_feature_mismatch(r.forests.size(), table.cells.cols);
    return dravik::filled_result(table,
                                 [&](dravik::Matrix& out) { r.impute_into(table.cells, out); });
  }

  static PyMethodDef methods[];
  static constexpr PyGetSetDef* getset = nullptr;
};

using ForestFrame = Frame<ForestBinding>;

PyMethodDef ForestBinding::methods[] = {
    ForestFrame::fit_def(),
    ForestFrame::transform_def(),
    ForestFrame::fit_transform_def(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* missforest_class() { return ForestFrame::type(); }

}  // namespace tesmo
