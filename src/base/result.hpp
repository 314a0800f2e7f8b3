#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kvd {

// Why something of the outside world failed, in words fit for the log line.
struct Failure {
  std::string description;
};

// A value, or the failure that took its place. Failures of the outside world
// travel as values, never as exceptions. E is Failure unless the caller needs
// more than words to act on (the network's OsError, with its error number).
template <class T, class E = Failure>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a value and a failure of one type cannot be told apart");

 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  T& value() & {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&state_));
  }
  const E& failure() const {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }

 private:
  std::variant<T, E> state_;
};

// What a step that yields nothing returns: success (the default), or the
// failure that stopped it.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design

  bool ok() const { return !failure_.has_value(); }
  void value() const { assert(ok()); }
  const E& failure() const {
    assert(!ok());
    return *failure_;
  }

 private:
  std::optional<E> failure_;
};

}  // namespace kvd
