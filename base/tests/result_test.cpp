/*
 * Tests for Result, which holds a value or an error: ok() and the bool conversion say which,
 * value_or falls back, rvalues move their contents out, Result<void> starts as success, status()
 * drops the value but keeps the outcome, and reading the absent half ends the program with a
 * message.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qk::base {
namespace {

// Its text field is what the death message quotes after the colon.
struct Failure {
    std::string text;
};

struct Code {
    int value = 0;
};

using Number = Result<int, Failure>;
using Done = Result<void, Failure>;
using Coded = Result<int, Code>;

TEST(Result, HoldsEitherTheValueOrTheError) {
    Number good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(static_cast<bool>(good));
    EXPECT_EQ(good.value(), 7);
    EXPECT_EQ(*good, 7);
    EXPECT_EQ(good.value_or(1), 7);

    Number bad = Failure{"no number"};
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error().text, "no number");
    EXPECT_EQ(bad.value_or(1), 1);
}

TEST(Result, MovesItsValueAndErrorOut) {
    Result<std::unique_ptr<int>, Failure> owned = std::make_unique<int>(3);
    std::unique_ptr<int> taken = std::move(owned).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 3);

    Result<std::vector<int>, Failure> list = std::vector<int>{1, 2};
    EXPECT_EQ(list->size(), 2u);
    // The held vector comes back, so the empty fallback is never used.
    EXPECT_EQ(std::move(list).value_or({}), (std::vector<int>{1, 2}));

    // An error read from a temporary is a copy of its own, safe to keep.
    const Failure kept = Number(Failure{"gone"}).error();
    EXPECT_EQ(kept.text, "gone");
}

TEST(Result, NothingToReturnIsSuccessUntilAnErrorIsGiven) {
    Done done;
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(Done::success().ok());
    Done failed = Failure{"refused"};
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "refused");
}

TEST(Result, StatusKeepsTheOutcomeWithoutTheValue) {
    EXPECT_TRUE(Number(4).status().ok());
    // The error text survives the change to a Result<void>.
    const Done failed = Number(Failure{"broken"}).status();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "broken");
}

using ResultDeathTest = ::testing::Test;

// EXPECT_DEATH runs each statement in a child process and matches the message as a regular
// expression against its stderr.
TEST_F(ResultDeathTest, ReadingTheMissingHalfStopsTheProgramAndSaysWhy) {
    EXPECT_DEATH(Number(Failure{"no number"}).value(), "value of a failed result read: no number");
    EXPECT_DEATH(Number(5).error(), "error of a successful result read");
    EXPECT_DEATH(Done().error(), "error of a successful result read");
    // An error without a text of its own is still named as a misread.
    EXPECT_DEATH(Coded(Code{2}).value(), "value of a failed result read");
}

}  // namespace
}  // namespace qk::base
