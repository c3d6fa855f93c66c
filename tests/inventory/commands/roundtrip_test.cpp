// A servers file from one workspace into another and out again: export from A, preview in B
// (whose ~/.ssh holds key files of the same names), save every candidate as the page does, record
// the batch, and B's export of the same servers is A's file byte for byte.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inventory/commands/exchange_fixture.hpp"

namespace klv::test {
namespace {

class RoundTrip : public ExchangeWorld {};

// The profile the page saves from a finished candidate.
json input_of(const json& c) {
    const json& profile = c["profile"];
    json in = {{"name", c["name"]},
               {"host", c["host"]},
               {"port", profile["port"]},
               {"username", c["username"]},
               {"protocols", profile["protocols"]},
               {"auth_type", "key"},
               {"private_key_path", c["private_key_path"]},
               {"tags", c["tags"]},
               {"group_name", c["group_name"]},
               {"environment", c["environment"].is_null() ? json("dev") : c["environment"]},
               {"notes", c["notes"]},
               {"rdp_port", profile["rdp_port"]},
               {"vnc_port", profile["vnc_port"]},
               {"ssh_options", profile["ssh_options"]}};
    if (profile.contains("console_options")) in["console_options"] = profile["console_options"];
    return in;
}

TEST_F(RoundTrip, BsExportIsAsFile) {
    ASSERT_NO_FATAL_FAILURE(make_keys(home(), {"id_rsa_ops"}));
    const std::string b1 = add("edge", {{"group_name", "net/edge"}, {"environment", "production"}});
    const std::string b2 =
        add("inner",
            {{"private_key_path", (home() / ".ssh" / "id_rsa_ops").string()}, {"tags", {"jump"}}});
    const std::string app =
        add("app",
            {{"protocols", {"ssh", "sftp", "rdp", "vnc", "telnet"}},
             {"port", 2222},
             {"rdp_port", 3390},
             {"vnc_port", 5901},
             {"console_options", {{"telnet_port", 2323}}},
             {"group_name", "prod/apps"},
             {"tags", {"web", "eu-west"}},
             {"environment", "staging"},
             {"ssh_options",
              {{"keepalive_secs", 45},
               {"compression", true},
               {"legacy_algorithms", true},
               {"env_vars",
                {{{"name", "LANG"}, {"value", "C.UTF-8"}}, {{"name", "TZ"}, {"value", "UTC"}}}}}}},
            {b1, b2});
    const std::string desk =
        add("desk", {{"protocols", {"rdp"}}, {"rdp_port", 3389}, {"private_key_path", nullptr}});
    const std::vector<std::string> requested = {app, desk};
    const std::filesystem::path a_file = out_.path() / "a.klvservers";
    auto exported = export_to(requested, a_file);
    ASSERT_TRUE(exported.ok) << exported.text;
    EXPECT_EQ(exported.value["bastions"], 2);
    const std::string a_bytes = slurp(a_file);

    Workspace b;
    ASSERT_NO_FATAL_FAILURE(make_keys(b.home.path(), {"id_ed25519", "id_rsa_ops"}));
    ScopedEnv b_home;
    b_home.set("HOME", b.home.path().string());
    auto preview = b.call("inventory_import_preview", {{"path", a_file.string()}});
    ASSERT_TRUE(preview.ok) << preview.text;
    const json& candidates = preview.value["candidates"];
    ASSERT_EQ(candidates.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& c : candidates) {
        ASSERT_TRUE(c["problem"].is_null()) << c.dump();
        auto saved = b.call("server_save", {{"input", input_of(c)}});
        ASSERT_TRUE(saved.ok) << saved.text;
        ids.push_back(saved.value.get<std::string>());
        std::vector<std::string> hops;
        for (const auto& at : c["route"])
            hops.push_back(ids.at(at.get<std::size_t>()));
        if (!hops.empty()) {
            auto routed = b.call("server_route_save", {{"serverId", ids.back()}, {"hops", hops}});
            ASSERT_TRUE(routed.ok) << routed.text;
        }
    }
    auto batch = b.call("inventory_import_record", {{"format", "klvservers"}, {"serverIds", ids}});
    ASSERT_TRUE(batch.ok) << batch.text;

    // The file lists edge, inner, app, desk: B's app and desk are ids 2 and 3.
    const std::filesystem::path b_file = out_.path() / "b.klvservers";
    auto again =
        b.call("servers_export", {{"serverIds", {ids[2], ids[3]}}, {"path", b_file.string()}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value, exported.value);
    EXPECT_EQ(slurp(b_file), a_bytes);

    // The carried fields themselves, and what stays behind.
    auto a_app = call("server_get", {{"id", app}}).value;
    auto b_app = b.call("server_get", {{"id", ids[2]}}).value;
    for (const char* key : {"name", "host", "port", "rdp_port", "vnc_port", "username", "protocols",
                            "tags", "group_name", "environment"})
        EXPECT_EQ(b_app[key], a_app[key]) << key;
    EXPECT_EQ(b_app["console_options"]["telnet_port"], 2323);
    for (const char* key : {"keepalive_secs", "compression", "legacy_algorithms", "env_vars"})
        EXPECT_EQ(b_app["ssh_options"][key], a_app["ssh_options"][key]) << key;
    EXPECT_EQ(b_app["private_key_path"], (b.home.path() / ".ssh" / "id_ed25519").string());
    auto b_inner = b.call("server_get", {{"id", ids[1]}}).value;
    EXPECT_EQ(b_inner["private_key_path"], (b.home.path() / ".ssh" / "id_rsa_ops").string());
    EXPECT_EQ(b_app["notes"], "Imported from a Kelvantrim servers file.");
}

}  // namespace
}  // namespace klv::test
