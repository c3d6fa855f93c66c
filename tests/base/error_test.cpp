#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace klv {
namespace {

TEST(Error, ChainDisplaysOutermostFirst) {
    Error inner("disk full");
    Error e = inner.context("could not write the pre-upgrade copy")
                  .context("database migration 3 failed");
    EXPECT_EQ(e.display(),
              "database migration 3 failed: could not write the pre-upgrade copy: disk full");
    EXPECT_EQ(e.message(), "database migration 3 failed");
    EXPECT_EQ(inner.display(), "disk full");  // context() on an lvalue leaves it untouched
}

TEST(Error, ErrnoCauseIsFindableByDomain) {
    Error e = Error::from_errno("could not open /x", ENOENT).context("opening the log");
    ASSERT_NE(e.find("errno"), nullptr);
    EXPECT_EQ(e.find("errno")->code, ENOENT);
    EXPECT_EQ(e.find("sqlite"), nullptr);
    EXPECT_EQ(e.display(), "opening the log: could not open /x: No such file or directory");
}

TEST(Error, ResultCarriesError) {
    Result<int> r = fail("nope");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "nope");
}

}  // namespace
}  // namespace klv
