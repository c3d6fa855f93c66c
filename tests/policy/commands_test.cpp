// `policy_status` and `managed_preset_status` through the real dispatcher and lock gate, over a
// real AppState on a SQLite file; machine policy files are made as root in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "policy/commands.hpp"
#include "policy/managed_preset/managed_preset.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

constexpr const char* kNothingSet =
    R"({"source":null,"update_channel":null,"automatic_update_checks":null,)"
    R"("telemetry_enabled":null,"allowed_protocols":null,"control_plane_url":null,"problems":[]})";

class PolicyCommands : public DispatchTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_state()); }

    // Registers the commands over `source` (the process's machine file when empty).
    void start(policy::PresetSource source = {}) {
        dispatch::CommandTable table;
        if (source)
            policy::register_commands(table, std::move(source));
        else
            policy::register_commands(table);
        serve(std::move(table));
    }

    // A machine policy file owned by root and writable only by root.
    std::filesystem::path machine_file(const std::string& text) {
        auto p = db_dir / "policy.json";
        std::filesystem::remove(p);
        write_file(p, text, 0644);
        ::chmod(p.c_str(), 0644);
        if (::chown(p.c_str(), 0, 0) != 0) ADD_FAILURE() << "chown";
        return p;
    }
};

TEST_F(PolicyCommands, ManagedStatusWithoutAMachineFileIsAllNull) {
    if (std::filesystem::exists(managed_preset::kPath))
        GTEST_SKIP() << "this computer has a machine policy file";
    start();  // the process's own file, read once on first use
    auto first = call("managed_preset_status");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.text, kNothingSet);
    EXPECT_EQ(call("managed_preset_status").text, first.text);
}

TEST_F(PolicyCommands, ManagedStatusReportsTheFileAsReadAtFirstUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    const auto path = machine_file(R"({"update_channel": "beta"})");
    // Read once, on first use, as the process's own file is.
    std::optional<managed_preset::ManagedPreset> read;
    start([&]() -> const managed_preset::ManagedPreset& {
        if (!read) read = managed_preset::read_file(path);
        return *read;
    });
    auto first = call("managed_preset_status");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.text, R"({"source":)" + json(path.string()).dump() +
                              R"(,"update_channel":"beta","automatic_update_checks":null,)"
                              R"("telemetry_enabled":null,"allowed_protocols":null,)"
                              R"("control_plane_url":null,"problems":[]})");

    // An edit after the first read shows only at the next start.
    machine_file(R"({"update_channel": "stable", "telemetry_enabled": true})");
    ASSERT_EQ(managed_preset::read_file(path).update_channel, "stable");
    EXPECT_EQ(call("managed_preset_status").text, first.text);
}

TEST_F(PolicyCommands, ManagedStatusListsWhatTheFileGotWrong) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    const auto preset = managed_preset::read_file(
        machine_file(R"({"telemetry_enabled": true, "allowed_protocols": ["ssh", 1]})"));
    start([&]() -> const managed_preset::ManagedPreset& { return preset; });
    auto status = call("managed_preset_status");
    ASSERT_TRUE(status.ok);
    EXPECT_TRUE(status.value["telemetry_enabled"].is_null());
    // A malformed list still restricts to its valid names.
    EXPECT_EQ(status.value["allowed_protocols"], json::array({"ssh"}));
    // Keys are handled in ascending order, whatever order the file has.
    EXPECT_EQ(status.value["problems"],
              json::array({"allowed_protocols must be a list of protocol names",
                           "telemetry_enabled can only be set to false"}));

    // An unusable file: its problem, every setting null.
    ::chmod(preset.source->c_str(), 0666);
    const auto unsafe = managed_preset::read_file(*preset.source);
    start([&]() -> const managed_preset::ManagedPreset& { return unsafe; });
    auto refused = call("managed_preset_status");
    EXPECT_TRUE(refused.value["allowed_protocols"].is_null());
    EXPECT_EQ(refused.value["problems"],
              json::array({"ignored: it must be a file owned by root and writable only by root"}));
}

TEST_F(PolicyCommands, PolicyStatusShowsDefaultsMachineRulesAndNoCaptureProtection) {
    managed_preset::ManagedPreset machine;
    machine.source = "/etc/kelvantrim/policy.json";
    machine.allowed_protocols = std::vector<std::string>{"ssh"};
    start([&]() -> const managed_preset::ManagedPreset& { return machine; });

    auto status = call("policy_status");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.text.rfind(R"({"business":false,"organization":null,"policies":[)", 0), 0u)
        << status.text;
    // This platform cannot keep windows out of screen captures, so a capture rule is never in
    // force here, whoever asks for it.
    EXPECT_NE(status.text.find(
                  R"(],"content_protection":{"platform":"linux","support":"unsupported",)"
                  R"("detail":"X11 and Wayland give applications no way to exclude a window from )"
                  R"(screen capture.","applied":false}})"),
              std::string::npos)
        << status.text;

    const json& policies = status.value["policies"];
    ASSERT_EQ(policies.size(), 35u);
    EXPECT_EQ(policies.front()["key"], "capture.screen_protection");
    EXPECT_EQ(policies.back()["key"], "presence.opt_out");
    auto entry = [&](const std::string& key) {
        for (const auto& p : policies)
            if (p["key"] == key) return p;
        ADD_FAILURE() << key;
        return json();
    };
    struct Case {
        const char* key;
        json value, allowed, protected_;
        const char* source;
    };
    const Case cases[] = {
        {"capture.screen_protection", false, nullptr, false, "default"},
        {"transfers.upload", true, true, nullptr, "default"},
        {"history.retention_days", nullptr, nullptr, nullptr, "default"},
        {"protocols.ssh", true, true, nullptr, "default"},
        {"protocols.sftp", false, false, nullptr, "machine"},
        {"protocols.rdp", false, false, nullptr, "machine"},
    };
    for (const Case& c : cases) {
        const json e = entry(c.key);
        EXPECT_EQ(e["value"], c.value) << c.key;
        EXPECT_EQ(e["allowed"], c.allowed) << c.key;
        EXPECT_EQ(e["protected"], c.protected_) << c.key;
        EXPECT_EQ(e["source"], c.source) << c.key;
    }
}

TEST_F(PolicyCommands, LockedWorkspaceIsRefusedByTheGate) {
    start([]() -> const managed_preset::ManagedPreset& {
        static const managed_preset::ManagedPreset none;
        return none;
    });
    set_locked(*state, true);
    for (const char* name : {"policy_status", "managed_preset_status"}) {
        auto r = call(name);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value["code"], "app.locked") << r.text;
        EXPECT_EQ(r.value["context"]["command"], name) << r.text;
    }
}

}  // namespace
}  // namespace klv::test
