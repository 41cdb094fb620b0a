// Small pieces the imputer bindings share: option values lowercased the way
// Python does, user warnings, and the not-fitted TypeError of the classes
// that raise one instead of the library's NotFitted error.
#pragma once

#include <string>
#include <string_view>

namespace tesmo {

// Python's str.lower of `text`: the full Unicode lowercase mapping (one
// character may become several), called on an exact str so that no subclass
// of str can stand in.
std::string lowercase(std::string_view text);

// Issues a UserWarning with `text`; a filter that turns it into an error
// throws PyError (so the call fails with that error).
void warn(const char* text);

// Throws Failure(TypeError, "Imputer not fitted, please call fit first").
[[noreturn]] void throw_not_fitted_type_error();

}  // namespace tesmo
