#pragma once

namespace platform {

// One callable out of several lambdas, for std::visit over a variant:
// std::visit(Visitor{[](const A&) {...}, [](const B&) {...}}, value).
template <class... Cases>
struct Visitor : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Visitor(Cases...) -> Visitor<Cases...>;

}  // namespace platform
