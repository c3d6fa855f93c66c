// The published head of the audit chain, in an executable of its own so that nothing has
// published a head before the case starts. (What the sync client sends from it is a case of
// tests/sync/client/.)

#include "audit_log/head/head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace klv::test {
namespace {

using audit_log::chain::publish_head;
using audit_log::chain::published_head;

TEST(AuditHead, NoneUntilPublishedThenTheLastPublicationIsRead) {
    EXPECT_EQ(published_head(), std::nullopt);
    publish_head("1:aa");
    auto first = published_head();
    publish_head("2:bb");
    // A reader holds a copy: a later publication does not change what it read.
    EXPECT_EQ(first, std::optional<std::string>("1:aa"));
    EXPECT_EQ(published_head(), std::optional<std::string>("2:bb"));
    publish_head("");
    EXPECT_EQ(published_head(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace klv::test
