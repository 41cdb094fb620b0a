#include "dravik/src/lib/number_display.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace dravik {

std::string display_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits come from the scientific form; the fixed
  // form of this standard library prints large values with their exact binary
  // digits (1e23 as 99999999999999991611392), which is not what is wanted.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e_at = sci.find('e', pos);
  std::string digits;
  for (std::size_t k = pos; k < e_at; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // digits d1 d2 ... dk mean d1.d2...dk x 10^exponent: the point goes after
  // exponent + 1 digits.
  const long point = static_cast<long>(exponent) + 1;
  const long k = static_cast<long>(digits.size());
  if (point >= k) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace dravik
