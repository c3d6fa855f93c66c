// While the workspace is locked every import and exchange-file command answers app.locked, both
// at the gate and in its own body: nothing is audited and the opened servers file stays where it
// waits. The scan of a launch's arguments for a servers file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/commands/exchange_fixture.hpp"
#include "inventory/commands/opened_servers_file.hpp"

namespace klv::test {
namespace {

namespace servers = commands::servers;

class Locked : public ExchangeWorld {};

TEST_F(Locked, EveryCommandAnswersLockedAndChangesNothing) {
    const std::string id = add("web");
    servers::OPENED_SERVERS_FILE.put("/srv/team.klvservers");
    spill(out_.path() / "list.csv", "name,host\nweb,10.0.0.1\n");
    const auto before = audit_rows(*state);
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"inventory_import_sources", json::object()},
        {"inventory_import_preview", {{"path", (out_.path() / "list.csv").string()}}},
        {"inventory_import_tailscale", json::object()},
        {"inventory_import_record", {{"format", "putty"}, {"serverIds", {id}}}},
        {"inventory_import_undo", {{"batchId", "b"}}},
        {"server_import_update",
         {{"id", id}, {"metadata", {{"name", "x"}, {"tags", json::array()}, {"notes", ""}}}}},
        {"servers_export",
         {{"serverIds", {id}}, {"path", (out_.path() / "x.klvservers").string()}}},
        {"servers_file_take", json::object()},
    };
    for (bool direct : {false, true}) {
        for (const auto& [name, args] : calls) {
            auto answer = call(name, args, direct);
            EXPECT_EQ(answer.code(), "app.locked") << name << (direct ? " (body)" : " (gate)");
        }
    }
    set_locked(*state, false);
    EXPECT_EQ(audit_rows(*state), before);
    EXPECT_EQ(text("SELECT COUNT(*) FROM import_batch_servers"), "0");
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "x.klvservers"));
    EXPECT_EQ(servers::OPENED_SERVERS_FILE.peek(), "/srv/team.klvservers");
    // Unlocked, the page takes it once.
    EXPECT_EQ(call("servers_file_take").value, "/srv/team.klvservers");
    EXPECT_TRUE(call("servers_file_take").value.is_null());
}

TEST(OpenedServersFile, TheLastServersFileArgumentJoinedToTheWorkingFolder) {
    const std::filesystem::path cwd = "/home/ops/work";
    struct Case {
        std::vector<std::string> args;  // with the program name
        std::optional<std::string> path;
    } cases[] = {
        {{"kelvantrim"}, std::nullopt},
        {{"kelvantrim", "--background"}, std::nullopt},
        {{"kelvantrim", "a.klvservers", "/abs/b.KLVSERVERS", "notes.txt"}, "/abs/b.KLVSERVERS"},
        {{"kelvantrim", "a.klvservers", "-x.klvservers"}, "/home/ops/work/a.klvservers"},
        {{"kelvantrim", "sub/x.klvservers", "--background"}, "/home/ops/work/sub/x.klvservers"},
        {{"kelvantrim", ".klvservers"}, std::nullopt},
        {{"a.klvservers"}, std::nullopt},  // the program name itself is no argument
        {{"kelvantrim", "caf\xe9.klvservers"}, "/home/ops/work/caf\uFFFD.klvservers"},
        {{"kelvantrim", "kelvantrim://open", "x.klvservers.bak"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(servers::servers_file_argument(c.args, cwd), c.path)
            << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace klv::test
