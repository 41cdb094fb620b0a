// Overload{f, g, ...}: one callable from several lambdas, for std::visit.
#pragma once

namespace tesmo {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tesmo
