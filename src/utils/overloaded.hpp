#pragma once
// One visitor out of several lambdas, for std::visit: Overloaded{[](const A&) {...}, ...}.

namespace quorvanta::utils {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorvanta::utils
