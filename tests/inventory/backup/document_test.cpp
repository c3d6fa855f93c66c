// The backup document: its validation rules in order, each broken by the smallest document that
// breaks it; the array forms; absent, null and empty link lists; overrides as a set.

#include "inventory/backup/document.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace klv::test {
namespace {

using workspace_backup::kCorrupted;
using workspace_backup::WorkspaceBackup;
using Json = nlohmann::ordered_json;

models::Server server(std::string id, std::string host = "web.example") {
    models::Server s;
    s.id = std::move(id);
    s.name = "web " + s.id;
    s.host = std::move(host);
    s.port = 22;
    s.username = "ops";
    s.protocols = {"ssh"};
    s.auth_type = "key";
    return s;
}

models::Tunnel tunnel(std::string id) {
    models::Tunnel t;
    t.id = std::move(id);
    t.server_id = "s1";
    t.type = "local";
    t.local_host = "127.0.0.1";
    t.local_port = 8080;
    t.remote_host = "db.internal";
    t.remote_port = 5432;
    t.status = "stopped";
    return t;
}

identities::Identity identity(std::string id) {
    identities::Identity i;
    i.id = std::move(id);
    i.name = "deploy";
    i.username = "deploy";
    i.auth_type = "key";
    return i;
}

Result<WorkspaceBackup> read_text(std::string_view text) {
    return workspace_backup::read_document(
        vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string written(const WorkspaceBackup& d) {
    auto text = workspace_backup::write_document(d);
    return std::string(text.data(), text.size());
}

TEST(BackupDocument, ValidationRulesInOrder) {
    struct Case {
        std::string name;
        std::function<void(WorkspaceBackup&)> edit;
        std::optional<std::string> expected;  // none: valid
    };
    const Case cases[] = {
        {"empty document", [](WorkspaceBackup&) {}, std::nullopt},
        {"version 0", [](WorkspaceBackup& d) { d.version = 0; },
         "unsupported Kelvantrim backup version 0"},
        {"version 3 before a bad setting",
         [](WorkspaceBackup& d) {
             d.version = 3;
             d.settings.terminal_font_size = 0;
         },
         "unsupported Kelvantrim backup version 3"},
        {"version 2", [](WorkspaceBackup& d) { d.version = 2; }, std::nullopt},
        {"server input", [](WorkspaceBackup& d) { d.servers.push_back(server("s1", "")); },
         "name, host and username are required"},
        {"first server's option before second server's host",
         [](WorkspaceBackup& d) {
             d.servers.push_back(server("s1"));
             d.servers.back().ssh_options.keepalive_secs = 1;
             d.servers.push_back(server("s2", "-oProxyCommand=x"));
         },
         "backup server s1: keepalive must be between 5 and 600 seconds"},
        {"route of no hops",
         [](WorkspaceBackup& d) {
             d.routes.push_back({"s1", {}});
         },
         "backup route of server s1 is invalid"},
        {"route of nine hops",
         [](WorkspaceBackup& d) {
             d.routes.push_back({"s1", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}});
         },
         "backup route of server s1 is invalid"},
        {"route of eight hops",
         [](WorkspaceBackup& d) {
             d.routes.push_back({"s1", {"a", "b", "c", "d", "e", "f", "g", "h"}});
         },
         std::nullopt},
        {"route through itself",
         [](WorkspaceBackup& d) {
             d.routes.push_back({"A", {"B", "A"}});
         },
         "backup route of server A is invalid"},
        {"tunnel",
         [](WorkspaceBackup& d) {
             d.tunnels.push_back(tunnel("t1"));
             d.tunnels.back().id = "";
         },
         "backup tunnel : tunnel id is required"},
        {"group defaults with a missing identity",
         [](WorkspaceBackup& d) {
             group_defaults::GroupDefaults g;
             g.group_name = "Prod";
             g.identity_id = "i9";
             d.group_defaults.push_back(g);
         },
         "backup defaults of group Prod use a missing identity"},
        {"group defaults with the document's identity",
         [](WorkspaceBackup& d) {
             d.identities.push_back(identity("i1"));
             group_defaults::GroupDefaults g;
             g.group_name = "Prod";
             g.identity_id = "i1";
             d.group_defaults.push_back(g);
         },
         std::nullopt},
        {"link to a missing identity",
         [](WorkspaceBackup& d) {
             d.server_links = std::vector<workspace_backup::BackupServerLinks>{{"s1", "i9", {}}};
         },
         "backup server s1 uses a missing identity"},
        {"link without an identity",
         [](WorkspaceBackup& d) {
             d.server_links =
                 std::vector<workspace_backup::BackupServerLinks>{{"s1", std::nullopt, {"port"}}};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceBackup d;
        c.edit(d);
        EXPECT_EQ(workspace_backup::validate_backup(d), c.expected);
    }
}

TEST(BackupDocument, ReadsObjectAndArrayFormsWithTheirDefaults) {
    WorkspaceBackup d;
    d.created_at = "2026-12-28T10:00:00Z";
    d.routes.push_back({"s1", {"b1"}});
    d.server_links = std::vector<workspace_backup::BackupServerLinks>{};
    const std::string text = written(d);
    EXPECT_TRUE(text.starts_with("{\"version\":1,\"created_at\":"));
    EXPECT_EQ(text.find(' '), std::string::npos);
    auto back = read_text(" \n" + text + "\n ");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);

    Json doc = Json::parse(text);
    struct Case {
        std::string name;
        std::function<std::string()> text;
        bool readable;
        bool has_link_list;
    };
    const Case cases[] = {
        {"optional keys absent",
         [&] {
             Json j = doc;
             for (auto key :
                  {"routes", "identities", "group_defaults", "server_links", "tls_checks"})
                 j.erase(key);
             return j.dump();
         },
         true, false},
        {"server_links null",
         [&] {
             Json j = doc;
             j["server_links"] = nullptr;
             return j.dump();
         },
         true, false},
        {"server_links empty", [&] { return doc.dump(); }, true, true},
        {"alert_rules absent",
         [&] {
             Json j = doc;
             j.erase("alert_rules");
             return j.dump();
         },
         false, false},
        {"unknown keys, route as an array",
         [&] {
             Json j = doc;
             j["extra"] = {{"x", 1}};
             j["routes"] = Json::array({Json::array({"s1", Json::array({"b1"})})});
             return j.dump();
         },
         true, true},
        {"repeated servers key",
         [&] {
             std::string t = doc.dump();
             return t.insert(1, "\"servers\":[],");
         },
         false, false},
        {"array form ending after tunnel_policies",
         [&] {
             Json a = Json::array();
             for (auto key :
                  {"version", "created_at", "servers", "settings", "runbooks", "snippets",
                   "jump_hosts", "routes", "alert_rules", "tunnels", "tunnel_policies"})
                 a.push_back(doc[key]);
             return a.dump();
         },
         true, false},
        {"trailing text", [&] { return doc.dump() + "x"; }, false, false},
        {"tls check without fromServer",
         [&] {
             Json j = doc;
             j["tls_checks"] = Json::array({{{"id", "c1"},
                                             {"created_at", "x"},
                                             {"serverId", "s1"},
                                             {"host", "h"},
                                             {"port", 443}}});
             return j.dump();
         },
         false, false},
        {"tls check without sni",
         [&] {
             Json j = doc;
             j["tls_checks"] = Json::array({{{"id", "c1"},
                                             {"created_at", "x"},
                                             {"serverId", "s1"},
                                             {"host", "h"},
                                             {"port", 443},
                                             {"fromServer", true}}});
             return j.dump();
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_text(c.text());
        ASSERT_EQ(read.has_value(), c.readable);
        if (!read) {
            EXPECT_EQ(read.error().message(), kCorrupted);
            continue;
        }
        EXPECT_EQ(read->server_links.has_value(), c.has_link_list);
        if (c.name == "unknown keys, route as an array") {
            EXPECT_EQ(read->routes, d.routes);
        }
    }
}

TEST(BackupDocument, OverridesAreASetWrittenSorted) {
    WorkspaceBackup d;
    d.identities.push_back(identity("i1"));
    for (const auto& overrides : {std::vector<std::string>{"username", "port"},
                                  {"port", "username"},
                                  {"username", "port", "username"}}) {
        d.server_links = std::vector<workspace_backup::BackupServerLinks>{{"s1", "i1", overrides}};
        const std::string text = written(d);
        EXPECT_NE(text.find("\"overrides\":[\"port\",\"username\"]"), std::string::npos) << text;
        auto back = read_text(Json::parse(text).dump());
        ASSERT_TRUE(back);
        EXPECT_EQ((*back->server_links)[0].overrides,
                  (std::vector<std::string>{"port", "username"}));
    }
}

}  // namespace
}  // namespace klv::test
