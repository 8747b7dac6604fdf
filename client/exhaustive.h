#pragma once

namespace quon::client {

// An overload set for std::visit with one function per alternative. The
// deleted template takes, exactly, any alternative left without a function
// of its own (also one met only through a conversion), so a new kind of
// event fails to compile where it is translated instead of slipping through
// as "nothing".
template <class... Handlers>
struct exhaustive : Handlers... {
    using Handlers::operator()...;
    template <class Unhandled>
    void operator()(const Unhandled&) const = delete;
};
template <class... Handlers>
exhaustive(Handlers...) -> exhaustive<Handlers...>;

}  // namespace quon::client
