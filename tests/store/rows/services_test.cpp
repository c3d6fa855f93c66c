// The neighbouring services that the rows call, on their own: the version history of runbooks.

#include <gtest/gtest.h>

#include "inventory/identities.hpp"
#include "rows_fixture.hpp"
#include "runbooks/versions.hpp"

namespace klv::test {
namespace {

using runbook_versions::VersionSource;

class VersionsTest : public RowsTest {
  protected:
    models::Runbook runbook(std::string yaml) {
        return {"rb", "Name", "", std::move(yaml), false, "x", "x"};
    }
};

TEST_F(VersionsTest, NumbersGrowFromTheLowestAndOnlyChangesAreKept) {
    auto first = runbook_versions::insert_if_changed(db_, runbook("a"), VersionSource::shared, 7u,
                                                     "alice@example.com", 5u, "2020-01-01");
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().display());
    EXPECT_EQ((*first)->number, 5u);
    EXPECT_EQ((*first)->restored_from, std::nullopt);  // only restores keep it
    EXPECT_EQ((*first)->created_at, "2020-01-01");
    EXPECT_EQ((*first)->author, "alice@example.com");

    auto same = runbook_versions::insert_if_changed(db_, runbook("a"), VersionSource::save,
                                                    std::nullopt, "", std::nullopt, "");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->has_value());

    auto next = runbook_versions::insert_if_changed(db_, runbook("b"), VersionSource::save,
                                                    std::nullopt, "", std::nullopt, "");
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->number, 6u);
    EXPECT_EQ((*next)->created_at.size() >= 25, true);

    auto newest = runbook_versions::latest(db_, "rb");
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ(**newest, **next);
}

TEST_F(VersionsTest, RecordingAMissingRunbookFails) {
    auto r = runbook_versions::record(db_, "missing", VersionSource::save);
    EXPECT_FALSE(r);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runbook_versions"), 0);
}

TEST(ServerLinksInput, ReadsMissingKeysAsNoLinksAndSkipsUnknownOnes) {
    struct Case {
        const char* json;
        identities::ServerLinksInput expected;
    } cases[] = {
        {"{}", {}},
        {R"({"identity_id":null,"overrides":[]})", {}},
        {R"({"identity_id":"i1","overrides":["port"],"later":1})", {"i1", {"port"}}},
    };
    for (const auto& c : cases) {
        auto links = records::read<identities::ServerLinksInput>(std::string_view(c.json));
        ASSERT_TRUE(links) << c.json << ": " << links.error().display();
        EXPECT_EQ(*links, c.expected) << c.json;
    }
}

}  // namespace
}  // namespace klv::test
