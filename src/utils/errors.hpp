// The imputers' error type. Each variant knows its message and the Python
// exception it becomes; `Error` carries one through C++ unwinding to the
// class frame, which raises it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/failure.hpp"

namespace tesmo {

struct NotFitted {};
struct InvalidOperation {
  std::string text;
};
struct UnsupportedValue {
  std::string value;
  const char* option;
  std::optional<std::span<const char* const>> supported;
};
struct ShapeMismatch {
  std::string description;
};
struct LeastSquaresFailure {
  std::string text;
};
struct SvmTrainingFailure {
  std::uint64_t column;
  std::string reason;
};

// Variant order is part of the contract (it is the variant index).
using Errors = std::variant<NotFitted, InvalidOperation, UnsupportedValue, ShapeMismatch,
                            LeastSquaresFailure, SvmTrainingFailure>;

std::string error_message(const Errors& e);
dravik::PyKind error_kind(const Errors& e);

class Error : public dravik::Failure {
 public:
  explicit Error(Errors e) : Failure(error_kind(e), error_message(e)), error_(std::move(e)) {}
  const Errors& error() const noexcept { return error_; }

 private:
  Errors error_;
};

// The `encoding` constructor option: absent -> absent, exactly "label" -> the
// label strategy, anything else -> UnsupportedValue named "LabelEncoding".
std::optional<dravik::StringEncoding> process_labelencoding(
    const std::optional<std::string>& encoding);

}  // namespace tesmo
