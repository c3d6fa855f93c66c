// The shared copy of an incident as a record on its own: what a member's device must hold,
// what it fills in, and the order it writes. (The same copy inside the team item envelope, with
// the other kinds: tests/team/items/kinds/.)

#include "team/items/incident.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::test {
namespace {

using team_items::IncidentData;

TEST(TeamIncidentItem, ReadsWithItsDefaultsAndWritesInRecordOrder) {
    auto read = records::read<IncidentData>(
        R"({"events":[],"updated_at":"c","created_at":"b","started_at":"a","servers":[{"name":"web"}],)"
        R"("severity":"high","status":"open","title":"disk"})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->omitted_events, 0u);
    ASSERT_EQ(read->servers.size(), 1u);
    EXPECT_EQ(read->servers[0].server_ref, std::nullopt);
    const std::string written = records::write(*read);
    EXPECT_EQ(written,
              R"({"title":"disk","status":"open","severity":"high","owner":null,)"
              R"("servers":[{"name":"web","server_ref":null}],"started_at":"a","created_at":"b",)"
              R"("updated_at":"c","mitigated_at":null,"resolved_at":null,"events":[],)"
              R"("omitted_events":0})");
    auto again = records::read<IncidentData>(written);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *read);
}

TEST(TeamIncidentItem, EveryRequiredMemberIsRequired) {
    for (const char* member : {"title", "status", "severity", "servers", "started_at", "created_at",
                               "updated_at", "events"}) {
        SCOPED_TRACE(member);
        nlohmann::json doc = {{"title", "disk"},    {"status", "open"},
                              {"severity", "high"}, {"servers", nlohmann::json::array()},
                              {"started_at", "a"},  {"created_at", "b"},
                              {"updated_at", "c"},  {"events", nlohmann::json::array()}};
        ASSERT_TRUE(records::read<IncidentData>(doc.dump()));
        doc.erase(member);
        auto refused = records::read<IncidentData>(doc.dump());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find(std::string("missing field `") + member + "`"),
                  std::string::npos)
            << refused.error().message();
    }
}

}  // namespace
}  // namespace klv::test
