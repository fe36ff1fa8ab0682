// A value, or the reason there is none: the result of an operation whose caller decides what a
// failure means. [[nodiscard]], so a result cannot be dropped without a word.
#pragma once

#include <utility>
#include <variant>

namespace regen {

// Wraps the error of a failed Result, so that a Result<T, T> stays unambiguous.
// What an operation that returns nothing else gives back on success.
struct Done {};
inline constexpr Done kDone{};

template <typename Error>
struct Failed {
    Error error;
};

template <typename Error>
Failed<Error> failed(Error error) {
    return Failed<Error>{std::move(error)};
}

template <typename Value, typename Error>
class [[nodiscard]] Result {
  public:
    Result(Value value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename From>
    Result(Failed<From> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    Value& value() { return std::get<0>(state_); }
    const Value& value() const { return std::get<0>(state_); }
    Value& operator*() { return value(); }
    const Value& operator*() const { return value(); }
    Value* operator->() { return &value(); }
    const Value* operator->() const { return &value(); }

    Error& error() { return std::get<1>(state_); }
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<Value, Error> state_;
};

}  // namespace regen
