#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvd {
namespace {

// An error that carries more than words, as the network's OsError does.
struct Refusal {
  int code = 0;
};

// A failure is handed on to a caller whose result has another value type.
Result<std::size_t> length_of(const Result<std::string>& text) {
  if (!text.ok()) return text.failure();
  return text.value().size();
}

// Neither form may pass for a bool: an optional<Failure> was true on failure,
// and a Result read that way would turn every check around.
static_assert(!std::is_convertible_v<Result<void>, bool>);
static_assert(!std::is_convertible_v<Result<int>, bool>);
static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>>>);
static_assert(std::is_move_constructible_v<Result<std::unique_ptr<int>>>);

TEST(Result, HoldsAValueOrAFailure) {
  Result<std::string> value = std::string("Korvanda");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "Korvanda");
  value.value() += " 2";
  EXPECT_EQ(value.value(), "Korvanda 2");

  const Result<std::string> failed = Failure{"JACK refused the port 'Korvanda'"};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().description, "JACK refused the port 'Korvanda'");
}

TEST(Result, AFailurePassesToAResultOfAnotherType) {
  const Result<std::size_t> counted = length_of(std::string("maqam"));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted.value(), 5u);

  const Result<std::size_t> passed = length_of(Failure{"no such file"});
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.failure().description, "no such file");
}

TEST(Result, MovesAMoveOnlyValueOut) {
  Result<std::unique_ptr<int>> made = std::make_unique<int>(9009);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 9009);

  // Moving the whole result hands the value on as well.
  Result<std::unique_ptr<int>> first = std::make_unique<int>(7);
  Result<std::unique_ptr<int>> second = std::move(first);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second.value(), 7);

  const Result<std::unique_ptr<int>> failed = Failure{"out of ports"};
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().description, "out of ports");
}

TEST(Result, CarriesARicherError) {
  const Result<std::vector<int>, Refusal> refused = Refusal{98};
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().code, 98);

  const Result<std::vector<int>, Refusal> held = std::vector<int>{1, 2, 3};
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.value(), (std::vector<int>{1, 2, 3}));

  const Result<void, Refusal> step = Refusal{111};
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.failure().code, 111);
}

TEST(ResultOfNothing, IsASuccessUntilAFailureTakesItsPlace) {
  Result<void> outcome;
  EXPECT_TRUE(outcome.ok());
  const Result<void> braced = {};
  EXPECT_TRUE(braced.ok());

  outcome = Failure{"cannot flush the update to disk"};
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure().description, "cannot flush the update to disk");

  // Assigning a success clears the failure.
  outcome = Result<void>();
  EXPECT_TRUE(outcome.ok());
}

}  // namespace
}  // namespace kvd
