#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quon {

struct failure {
    std::string text;
};

template <class T>
class result {
public:
    result(T v) : state(std::move(v)) {}
    result(failure f) : state(std::move(f)) {}
    bool ok() const { return state.index() == 0; }
    const T& value() const { assert(ok()); return *std::get_if<0>(&state); }
    T& value() { assert(ok()); return *std::get_if<0>(&state); }
    const failure& error() const { assert(!ok()); return *std::get_if<1>(&state); }

private:
    std::variant<T, failure> state;
};

}  // namespace quon
