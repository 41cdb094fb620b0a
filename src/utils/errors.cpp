#include "src/utils/errors.hpp"

#include <array>

#include "src/utils/overload.hpp"

namespace tesmo {
namespace {

constexpr std::array<const char*, 2> kEncodingValues = {"label", "None"};

}  // namespace

std::string error_message(const Errors& e) {
  return std::visit(
      Overload{
          [](const NotFitted&) {
            return std::string("This imputer is not fitted. Call fit before transform.");
          },
          [](const InvalidOperation& v) { return "Not a valid operation: " + v.text; },
          [](const UnsupportedValue& v) {
            std::string s = std::string(v.option) + ": [" + v.value + "] is not supported";
            if (v.supported) {
              s += "Supported values: [";
              bool first = true;
              for (const char* name : *v.supported) {
                if (!first) s += ", ";
                first = false;
                s += '"';
                s += name;
                s += '"';
              }
              s += ']';
            }
            return s;
          },
          [](const ShapeMismatch& v) { return "Shape Mismatch: " + v.description; },
          [](const LeastSquaresFailure& v) {
            return "Unable to compute least squares solution! " + v.text;
          },
          [](const SvmTrainingFailure& v) {
            return "Failed to train SVM at column: " + std::to_string(v.column) + " because " +
                   v.reason;
          },
      },
      e);
}

dravik::PyKind error_kind(const Errors& e) {
  return std::holds_alternative<UnsupportedValue>(e) || std::holds_alternative<ShapeMismatch>(e)
             ? dravik::PyKind::ValueError
             : dravik::PyKind::RuntimeError;
}

std::optional<dravik::StringEncoding> process_labelencoding(
    const std::optional<std::string>& encoding) {
  if (!encoding) return std::nullopt;
  if (*encoding == "label") return dravik::StringEncoding::Label;
  throw Error(
      UnsupportedValue{*encoding, "LabelEncoding", std::span<const char* const>(kEncodingValues)});
}

}  // namespace tesmo
