// Text helpers of the compute core (no Python: the bindings lowercase option
// values with Python's own str.lower, see src/module/binding.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tesmo {

// `s` with the ASCII letters A-Z lowercased and every other byte kept: the
// case-insensitive match of option names that are plain ASCII.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tesmo
