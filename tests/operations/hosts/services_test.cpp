#include "operations/hosts/services.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/marked_output.hpp"

namespace klv::service_inventory {
namespace {

std::expected<ServiceInventory, std::string> parse_inventory_marked(models::CommandOutput run,
                                                                    std::int64_t collected_at_ms) {
    return parse_inventory(test::marked(std::move(run)), test::kTestMarkers, collected_at_ms);
}

TEST(Services, UnitNames) {
    struct Case {
        std::string unit;
        bool valid;
    };
    const Case cases[] = {
        {"nginx.service", true},
        {"getty@tty1.service", true},
        {"a:b_c.d\\x2d@-e", true},
        {std::string(256, 'u'), true},
        {"", false},
        {"-x", false},
        {std::string(257, 'u'), false},
        {"a b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"a;b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(!validate_unit_name(c.unit).has_value(), c.valid);
    }
    EXPECT_EQ(*validate_unit_name(""),
              "unit must be a systemd unit name (letters, digits and :_.\\@-)");
    EXPECT_TRUE(is_service_name("a.service"));
    EXPECT_TRUE(is_service_name(".service"));  // 8 bytes
    EXPECT_FALSE(is_service_name("service"));
    EXPECT_FALSE(is_service_name("-a.service"));
    EXPECT_FALSE(is_service_name("a.socket"));
}

TEST(Services, ActionCommands) {
    struct Case {
        std::string action;
        std::optional<std::string> command;
    };
    const Case cases[] = {
        {"restart",
         "if [ \"$(id -u)\" = 0 ]; then systemctl restart -- 'a.service'; else sudo -n "
         "systemctl restart -- 'a.service'; fi"},
        {"status", "systemctl status --no-pager --full -- 'a.service'"},
        {"logs", "journalctl --unit='a.service' -n 200 --no-pager --output=short-iso"},
        {"list-failed", "systemctl --failed --no-pager --plain --no-legend"},
        {"Start", std::nullopt},
        {" start", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(action_command(c.action, "a.service"), c.command);
    }
    for (const char* a : {"start", "stop", "restart", "reload", "enable", "disable"})
        EXPECT_TRUE(is_mutating(a)) << a;
    for (const char* a : {"status", "logs", "list-failed", "START", ""})
        EXPECT_FALSE(is_mutating(a)) << a;
}

TEST(Services, ParseInventory) {
    const std::string out =
        "@@MANAGER@@\nsystemd\n@@UNITS@@\n"
        "\xE2\x97\x8F failed.service loaded failed failed  Broken   thing\n"
        "nginx.service loaded active running A  web   server\n"
        "short.service loaded active\n"
        "dev-sda.device loaded active plugged Disk\n"
        "@@RC@@ 0\n@@FILES@@\n"
        "nginx.service enabled enabled\n"
        "getty@.service enabled -\n"
        "getty@tty1.service generated\n"
        "weird.service\n"
        "@@RC@@ 0\n@@END@@\n";
    auto inv = parse_inventory_marked({out, "", 0, true}, 7);
    ASSERT_TRUE(inv) << inv.error();
    EXPECT_EQ(records::write(*inv),
              R"({"manager":"systemd","supported":true,"units":[)"
              R"({"name":"failed.service","description":"Broken thing","load_state":"loaded",)"
              R"("active_state":"failed","sub_state":"failed","unit_file_state":null,)"
              R"("preset":null,"template":false},)"
              R"({"name":"getty@.service","description":"","load_state":null,"active_state":null,)"
              R"("sub_state":null,"unit_file_state":"enabled","preset":null,"template":true},)"
              R"({"name":"getty@tty1.service","description":"","load_state":null,)"
              R"("active_state":null,"sub_state":null,"unit_file_state":"generated",)"
              R"("preset":null,"template":false},)"
              R"({"name":"nginx.service","description":"A web server","load_state":"loaded",)"
              R"("active_state":"active","sub_state":"running","unit_file_state":"enabled",)"
              R"("preset":"enabled","template":false}],)"
              R"("units_error":null,"files_error":null,"collected_at_ms":7})");
}

TEST(Services, ListingFailuresAndManagers) {
    auto failed = parse_inventory_marked(
        {"@@MANAGER@@\nsystemd\n@@UNITS@@\n@@RC@@ 1\n@@FILES@@\na.service enabled\n@@RC@@ "
         "0\n@@END@@\n",
         "Failed to list units: Access denied\n", 0, true},
        0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->units_error,
              "systemctl list-units exited with status 1: Failed to list units: Access denied");
    EXPECT_EQ(failed->files_error, std::nullopt);
    ASSERT_EQ(failed->units.size(), 1u);
    EXPECT_EQ(failed->units[0].name, "a.service");

    auto missing = parse_inventory_marked({"@@MANAGER@@\nsystemd\n@@END@@\n", "", 0, true}, 0);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->files_error,
              "systemctl list-unit-files did not report a status (output was cut short)");

    struct Manager {
        std::string section;
        std::string manager;
    };
    for (const auto& m : std::vector<Manager>{{"\n  openrc \n", "openrc"},
                                              {"", "unknown"},
                                              {"systemd-not-running\n", "systemd-not-running"},
                                              {"other thing\n", "other thing"}}) {
        auto inv = parse_inventory_marked(
            {"@@MANAGER@@\n" + m.section + "@@UNITS@@\nx.service a b c\n@@RC@@ 0\n@@END@@\n", "", 0,
             true},
            0);
        ASSERT_TRUE(inv);
        EXPECT_EQ(inv->manager, m.manager);
        EXPECT_FALSE(inv->supported);
        EXPECT_TRUE(inv->units.empty());
    }

    auto cut = parse_inventory_marked({"@@MANAGER@@\nsystemd\n", "", 255, false}, 0);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(),
              "service inventory did not complete: remote command exited with status 255");
}

}  // namespace
}  // namespace klv::service_inventory
