#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace kvd {

// Why something of the outside world failed, in words fit for the log line.
struct Failure {
  std::string description;
};

// A value, or the failure that took its place. Failures of the outside world
// travel as values, never as exceptions.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT: implicit by design
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T& value() & {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  const Failure& failure() const {
    assert(!ok());
    return failure_;
  }

 private:
  std::optional<T> value_;
  Failure failure_;
};

// What a step that yields nothing returns: empty when it succeeded.
using MaybeFailure = std::optional<Failure>;

}  // namespace kvd
