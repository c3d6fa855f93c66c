#include "base/try.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace klv {
namespace {

// Records what the function under test reached, so a test sees where an early return happened.
struct Trace {
    int calls = 0;
    std::vector<std::string> steps;
};

Result<int> counted(Trace& t, Result<int> r) {
    ++t.calls;
    return r;
}

Result<std::string> doubled(Trace& t, Result<int> input) {
    int v = KLV_TRY(counted(t, std::move(input)));
    t.steps.push_back("after");
    return std::to_string(v * 2);
}

TEST(Try, YieldsTheValueOrReturnsTheErrorAndEvaluatesOnce) {
    Trace ok;
    auto good = doubled(ok, 21);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "42");
    EXPECT_EQ(ok.calls, 1);
    EXPECT_EQ(ok.steps, std::vector<std::string>{"after"});

    Trace bad;
    auto failed = doubled(bad, std::unexpected(Error("disk full").context("reading row")));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "reading row: disk full");
    EXPECT_EQ(bad.calls, 1);
    EXPECT_TRUE(bad.steps.empty());  // nothing after the failed call ran
}

Status step(Trace& t, std::string name, bool ok) {
    t.steps.push_back(name);
    if (!ok) return fail(name + " failed");
    return {};
}

Status three_steps(Trace& t, bool second_ok) {
    KLV_TRY(step(t, "one", true));
    KLV_TRY(step(t, "two", second_ok));
    KLV_TRY(step(t, "three", true));
    return {};
}

TEST(Try, StatusAsAStatementStopsAtTheFirstFailure) {
    Trace ok;
    EXPECT_TRUE(three_steps(ok, true).has_value());
    EXPECT_EQ(ok.steps, (std::vector<std::string>{"one", "two", "three"}));

    Trace bad;
    auto st = three_steps(bad, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(), "two failed");
    EXPECT_EQ(bad.steps, (std::vector<std::string>{"one", "two"}));
}

// A value needed in a Status function: the statement form drops it.
Status drops_value(Trace& t, Result<int> r) {
    KLV_TRY(counted(t, std::move(r)));
    return {};
}

TEST(Try, StatementFormAcceptsAResultWhoseValueIsNotNeeded) {
    Trace t;
    EXPECT_TRUE(drops_value(t, 5).has_value());
    auto st = drops_value(t, fail("gone"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(), "gone");
    EXPECT_EQ(t.calls, 2);
}

// Move-only value and error types: the macro must move both, never copy.
using Owned = std::unique_ptr<int>;
using OwnedError = std::unique_ptr<std::string>;

std::expected<Owned, OwnedError> make_owned(int* raw, bool ok) {
    if (!ok) return std::unexpected(std::make_unique<std::string>("no memory"));
    return Owned(raw);
}

std::expected<int*, OwnedError> release_owned(int* raw, bool ok) {
    Owned p = KLV_TRY(make_owned(raw, ok));
    return p.release();
}

std::expected<void, OwnedError> check_owned(bool ok) {
    if (!ok) return std::unexpected(std::make_unique<std::string>("refused"));
    return {};
}

std::expected<void, OwnedError> void_owned(bool ok) {
    KLV_TRY(check_owned(ok));
    return {};
}

TEST(Try, MovesValueAndErrorOfOtherErrorTypes) {
    int* raw = new int(7);
    auto got = release_owned(raw, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, raw);  // the same object came through
    delete *got;

    auto err = release_owned(nullptr, false);
    ASSERT_FALSE(err.has_value());
    ASSERT_NE(err.error(), nullptr);
    EXPECT_EQ(*err.error(), "no memory");

    EXPECT_TRUE(void_owned(true).has_value());
    auto v = void_owned(false);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(*v.error(), "refused");
}

// A command-style error type, as commands use with std::expected<T, DomainError>.
struct CommandError {
    std::string code;
    std::string message;
};

std::expected<std::map<std::string, int>, CommandError> lookup(bool ok) {
    if (!ok) return std::unexpected(CommandError{"validation", "bad name"});
    return std::map<std::string, int>{{"a", 1}, {"b", 2}};
}

TEST(Try, ReturnsFromTheLambdaItIsUsedIn) {
    Trace t;
    auto size_of = [&](bool ok) -> std::expected<std::size_t, CommandError> {
        // A comma at the top level of the argument (template arguments) is part of the
        // expression; a nested KLV_TRY passes its failure up the same way.
        auto m =
            KLV_TRY(std::expected<std::map<std::string, int>, CommandError>(KLV_TRY(lookup(ok))));
        t.steps.push_back("looked up");
        return m.size();
    };
    auto good = size_of(true);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, 2u);

    auto bad = size_of(false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "validation");
    EXPECT_EQ(bad.error().message, "bad name");
    EXPECT_EQ(t.steps, std::vector<std::string>{"looked up"});  // the test body went on after
}

}  // namespace
}  // namespace klv
