// The organisation inventory from this device, through the dispatcher against the fake account
// service on loopback TLS, with a real database file, the real known-hosts store in a private
// folder, the memory keyring and the audit log: publishing, linking, unlinking and removing
// entries, and the edits of linked profiles carried into their entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "inventory/commands/bulk_edit.hpp"
#include "inventory/commands/server_commands.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/route.hpp"
#include "signed_in_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "team/access/inventory.hpp"
#include "team/commands/access.hpp"
#include "team/commands/inventory_commands.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/pins.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/vaults.hpp"
#include "team_rows.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using team_inventory::LinkMismatch;
using team_items::OrgServerData;
using team_items::TeamItem;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";   // owner
constexpr const char* kBeta = "1c8d4d2f-62b5-4b5c-8e1f-3a1b7c2d0e22";   // admin
constexpr const char* kGamma = "2d9e5e3a-73c6-4c6d-9f2a-4b2c8d3e1f33";  // member only
constexpr const char* kMember = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM";
constexpr const char* kOtherKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFm1lugBkA5FmNXDw7/s4pH6fOoh1e+gLILNsN2en6nM";

models::Server profile(std::string host, std::uint16_t port) {
    models::Server s;
    s.name = "web-1";
    s.host = std::move(host);
    s.port = port;
    return s;
}

OrgServerData entry_at(std::string host, std::uint16_t port, std::vector<std::string> keys) {
    OrgServerData e;
    e.host = std::move(host);
    e.port = port;
    e.host_keys = std::move(keys);
    return e;
}

TEST(InventoryMatching, ComparableHostsAndTheLinkVerdict) {
    const std::pair<const char*, const char*> hosts[] = {
        {"[FE80::1].", "fe80::1"},
        {" \u00a0Web.Example. \t", "web.example"},
        {"[[host]]..", "host"},
        {"ÄBC.example", "Äbc.example"},  // only ASCII letters fold
        {"a.b", "a.b"},
    };
    for (const auto& [in, out] : hosts)
        EXPECT_EQ(team_inventory::comparable_host(in), out) << in;

    struct Case {
        const char* name;
        models::Server local;
        OrgServerData entry;
        std::vector<std::string> local_keys;
        std::optional<LinkMismatch> verdict;
    };
    const std::string spaced = std::string("  ") + kKey + " ";
    const std::vector<Case> cases = {
        {"same address, a shared key trusted",
         profile("web-1.internal", 22),
         entry_at("web-1.internal", 22, {kOtherKey, kKey}),
         {kKey},
         std::nullopt},
        {"keys compared trimmed",
         profile("web-1.internal", 22),
         entry_at("web-1.internal", 22, {spaced}),
         {kKey},
         std::nullopt},
        {"brackets, dot and capitals",
         profile("[FE80::1].", 22),
         entry_at("fe80::1", 22, {}),
         {},
         std::nullopt},
        {"an entry without keys matches any profile at its address",
         profile("web-1.internal", 22),
         entry_at("web-1.internal", 22, {}),
         {},
         std::nullopt},
        {"another port",
         profile("web-1.internal", 2222),
         entry_at("web-1.internal", 22, {}),
         {},
         LinkMismatch::Address},
        {"another host before any key",
         profile("web-2.internal", 22),
         entry_at("web-1.internal", 22, {kKey}),
         {kKey},
         LinkMismatch::Address},
        {"another key",
         profile("web-1.internal", 22),
         entry_at("web-1.internal", 22, {kKey}),
         {kOtherKey},
         LinkMismatch::HostKey},
        {"no key trusted here",
         profile("web-1.internal", 22),
         entry_at("web-1.internal", 22, {kKey}),
         {},
         LinkMismatch::HostKey},
    };
    for (const auto& c : cases)
        EXPECT_EQ(team_inventory::link_mismatch(c.local, c.entry, c.local_keys), c.verdict)
            << c.name;
}

TEST(InventoryMatching, TheSharedRecordKeepsNothingOfThisComputer) {
    models::Server s = profile("web-1.internal", 2200);
    s.id = "local-id";
    s.ftp_port = 21;
    s.anydesk_id = "123456789";
    s.username = "admin";
    s.protocols = {"ssh", "sftp"};
    s.auth_type = "key";
    s.private_key_path = "/root/.ssh/id_ed25519";
    s.tags = {"b", "a"};
    s.group_name = "Web";
    s.environment = "production";
    s.notes = "rack 4";
    s.ssh_options.forward_agent = true;
    s.ssh_options.mosh = true;
    s.ssh_options.keepalive_secs = 30;
    s.ssh_options.certificate_path = "/root/.ssh/id-cert.pub";
    s.ssh_options.identity_agent = "/run/agent.sock";
    s.ssh_options.startup_command = "tmux attach";
    const auto out = team_inventory::org_server_from(s, {kKey});
    EXPECT_EQ(out.name, "web-1");
    EXPECT_EQ(out.port, 2200);
    EXPECT_EQ(out.ftp_port, 21);
    EXPECT_EQ(out.anydesk_id, "123456789");
    EXPECT_EQ(out.protocols, (std::vector<std::string>{"ssh", "sftp"}));
    EXPECT_EQ(out.tags, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(out.group_name, "Web");
    EXPECT_EQ(out.notes, "rack 4");
    EXPECT_EQ(out.options_rev, 5);
    EXPECT_EQ(out.host_keys, std::vector<std::string>{kKey});
    EXPECT_FALSE(out.member_key);
    ASSERT_TRUE(out.ssh_options);
    EXPECT_FALSE(out.ssh_options->forward_agent);
    EXPECT_FALSE(out.ssh_options->mosh);
    EXPECT_FALSE(out.ssh_options->certificate_path);
    EXPECT_FALSE(out.ssh_options->identity_agent);
    EXPECT_EQ(out.ssh_options->keepalive_secs, 30);
    EXPECT_EQ(out.ssh_options->startup_command, "tmux attach");
    const std::string written = records::write(out);
    for (const char* local : {"local-id", "id_ed25519", "agent.sock", "id-cert"})
        EXPECT_EQ(written.find(local), std::string::npos) << local;
}

class OrgInventory : public SignedInTest {
  protected:
    void SetUp() override {
        host_identity::testing::forget_path();
        ASSERT_TRUE(host_identity::init(known_hosts()));
        ASSERT_NO_FATAL_FAILURE(open_team([&](auto&) { registry.manage(tunnels_); }));
        fake_.add_org(kAcme, "Acme");
        fake_.add_org(kBeta, "Beta");
        fake_.add_org(kGamma, "Gamma");
        fake_.set_member(kAcme, kUserId, "ops@example.com", "owner");
        fake_.set_member(kBeta, kUserId, "ops@example.com", "admin");
        fake_.set_member(kGamma, kUserId, "ops@example.com", "member");
        fake_.set_member(kAcme, kMember, "bea@example.com", "member");
        fake_.enable_sync();
        fake_.enable_team_vaults();
        fake_.publish_account_key(kMember, b64(theirs_.public_key));
        ASSERT_NO_FATAL_FAILURE(ready());
        {
            auto db = state->db.lock();
            (void)team_store::trust_key(*db, kMember, b64(theirs_.public_key));
        }
        web1_ = add_server("web-1", "web-1.internal", 22);
        trust("web-1.internal", 22, kKey);
    }
    void TearDown() override {
        team_inventory::set_edit_hook(nullptr);
        host_identity::testing::forget_path();
        SignedInTest::TearDown();
    }

    std::filesystem::path known_hosts() const { return hosts_dir_.path() / "known_hosts"; }
    void trust(const std::string& host, std::uint16_t port, const char* key) {
        lines_ += host_identity::known_hosts_target(host, port) + " " + key + "\n";
        write_file(known_hosts(), lines_, 0600);
    }
    // The store turned into something no read accepts, and back.
    void break_known_hosts() {
        std::filesystem::rename(known_hosts(), hosts_dir_.path() / "kept");
        std::filesystem::create_directory(known_hosts());
    }
    void mend_known_hosts() {
        std::filesystem::remove(known_hosts());
        std::filesystem::rename(hosts_dir_.path() / "kept", known_hosts());
    }

    models::ServerInput input_of(const std::string& name, const std::string& host,
                                 std::uint16_t port) {
        models::ServerInput in;
        in.name = name;
        in.host = host;
        in.port = port;
        in.username = "admin";
        in.protocols = {"ssh"};
        in.auth_type = "agent";
        in.environment = "production";
        return in;
    }
    std::string add_server(const std::string& name, const std::string& host, std::uint16_t port) {
        auto db = state->db.lock();
        auto id = database::upsert_server(*db, input_of(name, host, port));
        EXPECT_TRUE(id) << id.error().display();
        return id.value_or("");
    }
    // A profile reached through a bastion of its own.
    std::string add_behind_bastion(const std::string& name) {
        const auto bastion = add_server(name + "-bastion", name + "-bastion.internal", 22);
        const auto id = add_server(name, name + ".internal", 22);
        auto db = state->db.lock();
        auto stored = route::store(*db, id, {bastion}, false);
        EXPECT_TRUE(stored) << stored.error().display();
        return id;
    }
    std::string add_granted(const std::string& name) {
        const auto id = add_server(name, name + ".internal", 22);
        auto db = state->db.lock();
        EXPECT_TRUE(
            db->exec(fmt::format("UPDATE servers SET org_id = '{}', org_grant_id = "
                                 "'7e7e7e7e-1111-4222-8333-444444444444' WHERE id = '{}'",
                                 kAcme, id)));
        return id;
    }

    std::string make_vault(const char* org, const char* purpose,
                           std::optional<std::string> subject = std::nullopt) {
        auto s = session();
        auto vault = team_sync::create_vault(s, org, purpose, subject);
        EXPECT_TRUE(vault) << vault.error().text();
        return vault.value_or("");
    }
    std::optional<std::string> inventory_of(const char* org) {
        auto db = state->db.lock();
        auto v = team_store::vault_for(*db, org, "inventory", std::nullopt);
        EXPECT_TRUE(v);
        if (!v || !*v) return std::nullopt;
        return (*v)->vault_id;
    }
    std::optional<OrgServerData> entry(const std::string& vault, const std::string& ref) {
        auto db = state->db.lock();
        auto e = team_inventory::live_server(*db, vault, ref);
        EXPECT_TRUE(e);
        return e ? *e : std::nullopt;
    }
    std::size_t entries(const std::string& vault) {
        auto db = state->db.lock();
        auto items = team_sync::live_items(*db, vault, team_items::TeamItemKind::OrgServer);
        EXPECT_TRUE(items);
        return items ? items->size() : 0;
    }
    std::optional<std::string> linked(const char* org, const std::string& ref) {
        auto db = state->db.lock();
        auto l = team_store::linked_server(*db, org, ref);
        EXPECT_TRUE(l);
        return l ? *l : std::nullopt;
    }
    void put(const std::string& vault, const std::string& id, const TeamItem& item) {
        auto db = state->db.lock();
        auto done = team_sync::write_item(*db, vault, id, item);
        ASSERT_TRUE(done) << done.error().display();
    }
    std::int64_t audited() {
        std::int64_t n = 0;
        for (const auto& r : audit_rows(*state))
            n += r.count;
        return n;
    }
    std::size_t requests_to(const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            if (r.method == method && r.path == path) ++n;
        return n;
    }
    // web-1 published to Acme: ref_ names its entry in Acme's inventory vault inventory_.
    void publish_web1() {
        auto published = add(web1_);
        ASSERT_TRUE(published.ok) << published.text;
        ref_ = published.value["server_ref"];
        auto inventory = inventory_of(kAcme);
        ASSERT_TRUE(inventory);
        inventory_ = *inventory;
    }
    static std::string upper_case(std::string s) {
        for (auto& ch : s)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }
    Answer add(const std::string& server, const char* org = kAcme) {
        return call("access_inventory_add", {{"orgId", org}, {"serverId", server}});
    }
    Answer link(const std::string& ref, const std::string& server, const char* org = kAcme) {
        return call("access_inventory_link",
                    {{"orgId", org}, {"serverRef", ref}, {"serverId", server}});
    }

    TempDir hosts_dir_;
    std::shared_ptr<TunnelManager> tunnels_ = std::make_shared<TunnelManager>();
    AccountKeyPair theirs_ = new_pair();
    std::string web1_;
    std::string lines_;  // what the known-hosts store holds
    std::string ref_;
    std::string inventory_;
};

// An entry is read by its own id: a tombstone, an item of another kind under that id, the id in
// another vault or an id never written read as none, whatever else the vault holds.
TEST_F(OrgInventory, AnEntryIsReadByItsIdOnlyWhileLive) {
    const std::string a = "e0000000-0000-4000-8000-00000000000a";
    const std::string b = "e0000000-0000-4000-8000-00000000000b";
    const std::string ref = "5a5a5a5a-1111-4222-8333-444444444444";
    const std::string gone = "6b6b6b6b-1111-4222-8333-444444444444";
    const std::string grant = "7c7c7c7c-1111-4222-8333-444444444444";
    const std::string other = "8d8d8d8d-1111-4222-8333-444444444444";
    OrgServerData web1;
    web1.name = "web-1";
    web1.host = "web-1.internal";
    web1.port = 22;
    web1.host_keys = {kKey};
    OrgServerData neighbour = web1;
    neighbour.name = "web-2";
    {
        auto db = state->db.lock();
        ASSERT_NO_FATAL_FAILURE(add_vault(*db, a, kAcme, "inventory", std::nullopt));
        ASSERT_NO_FATAL_FAILURE(add_vault(*db, b, kBeta, "inventory", std::nullopt));
        ASSERT_TRUE(team_sync::write_item(*db, a, ref, TeamItem::live(web1)));
        ASSERT_TRUE(team_sync::write_item(*db, a, other, TeamItem::live(neighbour)));
        ASSERT_TRUE(team_sync::write_item(*db, a, gone, TeamItem::live(neighbour)));
        ASSERT_TRUE(team_sync::write_item(
            *db, a, gone, TeamItem::tombstone(team_items::TeamItemKind::OrgServer)));
        ASSERT_TRUE(team_sync::write_item(
            *db, a, grant,
            TeamItem::live(team_items::AccessGrantData{grant, ref, "deploy",
                                                       server_access::AccountMode::existing,
                                                       server_access::LinuxLevel::user, false})));
    }
    struct Case {
        const char* name;
        std::string vault, id;
        std::optional<OrgServerData> want;
    };
    const Case cases[] = {
        {"live entry", a, ref, web1},
        {"its neighbour", a, other, neighbour},
        {"tombstoned", a, gone, std::nullopt},
        {"another kind under the id", a, grant, std::nullopt},
        {"the id in another vault", b, ref, std::nullopt},
        {"never written", a, "9e9e9e9e-1111-4222-8333-444444444444", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry(c.vault, c.id), c.want) << c.name;
}

// The entry read straight from its stored body must be what the item decoder makes of the same
// body: live where it finds a live org_server item, absent wherever it refuses or finds none.
TEST_F(OrgInventory, AnEntryBodyReadsAsTheItemDecoderReadsIt) {
    const std::string vault = "e0000000-0000-4000-8000-00000000000c";
    OrgServerData web1;
    web1.name = "web-1";
    web1.host = "web-1.internal";
    web1.port = 22;
    web1.tags = {"eu"};
    web1.host_keys = {kKey};
    web1.ssh_options = models::SshOptions{};
    web1.ssh_options->keepalive_secs = 30;
    const std::string body = TeamItem::live(web1).to_json().value();
    const auto at = body.find("\"data\":");
    ASSERT_NE(at, std::string::npos);
    const std::string data = body.substr(at + 7, body.size() - at - 8);
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out = data;
        const auto where = out.find(from);
        EXPECT_NE(where, std::string::npos) << from;
        if (where != std::string::npos) out.replace(where, from.size(), to);
        return out;
    };
    const auto envelope = [](std::string_view head, const std::string& d) {
        return fmt::format("{{{}\"data\":{}}}", head, d);
    };
    struct Case {
        const char* name;
        std::string body;
        std::optional<bool> live;  // none: whatever the decoder says
    };
    const Case cases[] = {
        {"as written", body, true},
        {"data first", "{\"data\":" + data + ",\"v\":1,\"type\":\"org_server\"}", true},
        {"not deleted, said", envelope("\"type\":\"org_server\",\"v\":1,\"deleted\":false,", data),
         true},
        {"version 2", envelope("\"type\":\"org_server\",\"v\":2,", data), false},
        {"another kind named", envelope("\"type\":\"server_note\",\"v\":1,", data), false},
        {"deleted with data", envelope("\"type\":\"org_server\",\"v\":1,\"deleted\":true,", data),
         false},
        {"tombstone", "{\"type\":\"org_server\",\"v\":1,\"deleted\":true}", false},
        {"null data", "{\"type\":\"org_server\",\"v\":1,\"data\":null}", false},
        {"no version", envelope("\"type\":\"org_server\",", data), false},
        {"unknown member", envelope("\"type\":\"org_server\",\"v\":1,\"extra\":0,", data), false},
        {"type twice", envelope("\"type\":\"org_server\",\"type\":\"org_server\",\"v\":1,", data),
         false},
        {"port out of range",
         envelope("\"type\":\"org_server\",\"v\":1,", replaced("\"port\":22,", "\"port\":70000,")),
         false},
        {"port as text",
         envelope("\"type\":\"org_server\",\"v\":1,", replaced("\"port\":22,", "\"port\":\"22\",")),
         false},
        {"port twice in the data",
         envelope("\"type\":\"org_server\",\"v\":1,",
                  replaced("\"port\":22,", "\"port\":22,\"port\":23,")),
         std::nullopt},
        {"unknown member in the data",
         envelope("\"type\":\"org_server\",\"v\":1,",
                  replaced("\"port\":22,", "\"port\":22,\"x\":1,")),
         std::nullopt},
        {"cut short", body.substr(0, body.size() - 1), false},
        {"trailing text", body + "x", false},
    };
    {
        auto db = state->db.lock();
        ASSERT_NO_FATAL_FAILURE(add_vault(*db, vault, kAcme, "inventory", std::nullopt));
    }
    int n = 0;
    for (const auto& c : cases) {
        const std::string ref = fmt::format("5a5a5a5a-1111-4222-8333-{:012}", ++n);
        {
            auto db = state->db.lock();
            ASSERT_TRUE(team_store::write_local(*db, vault, ref, "org_server", false, c.body));
        }
        std::optional<OrgServerData> decoded;
        if (auto item = TeamItem::from_json(c.body);
            item && !item->is_tombstone() && item->kind == team_items::TeamItemKind::OrgServer)
            if (const auto* d = item->get<OrgServerData>()) {
                decoded = *d;
            }
        if (c.live) {
            ASSERT_EQ(decoded.has_value(), *c.live) << c.name << ": the decoder";
            if (*c.live) {
                EXPECT_EQ(*decoded, web1) << c.name;
            }
        }
        EXPECT_EQ(entry(vault, ref), decoded) << c.name;
    }
}

TEST_F(OrgInventory, AddingPublishesALinkedEntryWithTheTrustedKeysAndMakesTheVaultOnce) {
    const std::string vaults = std::string("/v1/orgs/") + kAcme + "/vaults";
    auto first = add(web1_);
    ASSERT_TRUE(first.ok) << first.text;
    const std::string ref = first.value["server_ref"];
    EXPECT_EQ(uuid::canonical(ref), ref);
    EXPECT_EQ(first.text,
              fmt::format(R"({{"server_ref":"{}","name":"web-1","host":"web-1.internal",)"
                          R"("port":22,"environment":"production","tags":[],)"
                          R"("linked_server_id":"{}"}})",
                          ref, web1_));
    // The vault made first, a sync pass before the entry is written and one after it.
    EXPECT_EQ(requests_to("POST", vaults), 1u);
    EXPECT_EQ(requests_to("GET", vaults), 2u);
    const auto inventory = inventory_of(kAcme);
    ASSERT_TRUE(inventory);
    auto published = entry(*inventory, ref);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->host_keys, std::vector<std::string>{kKey});
    EXPECT_EQ(published->options_rev, 5);
    EXPECT_EQ(linked(kAcme, ref), web1_);
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"inventory.server_add", "ok", fmt::format("org {} host keys 1", kAcme)}));

    // The same profile again is a second entry, also linked; one pass, no new vault.
    fake_.clear_requests();
    auto second = add(web1_);
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_NE(second.value["server_ref"], ref);
    EXPECT_EQ(requests_to("POST", vaults), 0u);
    EXPECT_EQ(requests_to("GET", vaults), 1u);
    EXPECT_EQ(entries(*inventory), 2u);
    EXPECT_EQ(linked(kAcme, second.value["server_ref"]), web1_);

    // A profile whose host key this device does not trust goes out without keys, and says so.
    const auto web2 = add_server("web-2", "web-2.internal", 22);
    auto keyless = add(web2);
    ASSERT_TRUE(keyless.ok) << keyless.text;
    EXPECT_TRUE(entry(*inventory, keyless.value["server_ref"])->host_keys.empty());
    EXPECT_EQ(audit_rows(*state).back().detail, fmt::format("org {} host keys 0", kAcme));
}

TEST_F(OrgInventory, AddRefusalsAreAuditedAndWriteNothing) {
    const auto bastioned = add_behind_bastion("db-1");
    const auto granted = add_granted("app-1");
    // Each case on its own profile: repeated entries of one server would merge in the log.
    const auto web2 = add_server("web-2", "web-2.internal", 22);
    struct Case {
        const char* name;
        const char* org;
        std::string server;
        const char* code;
        const char* field;
        std::string message;
        const char* audit;
    };
    const std::vector<Case> cases = {
        {"org id", "acme", web2, "validation.invalid_value", "org_id", "org_id must be a UUID",
         "validation.invalid_value (org_id)"},
        {"a member only", kGamma, web1_, "validation.invalid_value", "server_access",
         std::string(commands::access::kAdminsOnly), "validation.invalid_value (server_access)"},
        {"granted to the user", kAcme, granted, "validation.invalid_value", "server_access",
         std::string(commands::access::kGrantedServer), "validation.invalid_value (server_access)"},
        {"behind a jump host", kAcme, bastioned, "validation.invalid_value", "server_access",
         std::string(commands::access::kJumpHost), "validation.invalid_value (server_access)"},
        {"unknown profile", kAcme, "no-such-server", "internal.unexpected", "",
         "An unexpected internal error occurred.", "internal.unexpected"},
    };
    for (const auto& c : cases) {
        auto got = add(c.server, c.org);
        ASSERT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.code(), c.code) << c.name;
        EXPECT_EQ(got.field(), c.field) << c.name;
        EXPECT_EQ(got.message(), c.message) << c.name;
        EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"inventory.server_add", "failed", c.audit}))
            << c.name;
    }
    EXPECT_FALSE(inventory_of(kAcme));
    EXPECT_EQ(requests_to("POST", std::string("/v1/orgs/") + kAcme + "/vaults"), 0u);
}

TEST_F(OrgInventory, AnUnreadableKeyStoreIsAFailureNotAnEntryWithoutKeys) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    const auto other = add_server("web-1b", "web-1.internal", 22);
    ScopedLog log;

    break_known_hosts();
    auto added = add(web1_);
    auto linking = link(ref_, other);
    mend_known_hosts();

    ASSERT_FALSE(added.ok);
    EXPECT_EQ(added.code(), "internal.unexpected");
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"inventory.server_add", "failed", "internal.unexpected"}));
    EXPECT_EQ(entries(inventory_), 1u);
    ASSERT_FALSE(linking.ok);
    EXPECT_EQ(linking.code(), "internal.unexpected");
    EXPECT_EQ(linked(kAcme, ref_), web1_);
    EXPECT_EQ(log.count("the trusted host keys could not be read"), 2u);
}

TEST_F(OrgInventory, LinkingChecksTheProfileTheEntryAndTheAddress) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    const std::string upper = upper_case(ref_);

    const auto same_port = add_server("web-1b", "web-1.internal", 22);
    const auto other_port = add_server("web-1c", "web-1.internal", 2222);
    const auto untrusted = add_server("web-1d", "web-1.internal.", 22);
    const auto bastioned = add_behind_bastion("db-1");
    const auto granted = add_granted("app-1");
    const auto audits = audited();
    struct Case {
        const char* name;
        const char* org;
        std::string ref;
        std::string server;
        const char* field;
        std::string message;  // empty: linked
    };
    const std::vector<Case> cases = {
        {"org id", "acme", ref_, same_port, "org_id", "org_id must be a UUID"},
        {"server ref", kAcme, "web-1", same_port, "server_ref", "server_ref must be a UUID"},
        {"jump host", kAcme, ref_, bastioned, "server_access",
         std::string(commands::access::kLinkOwnServer)},
        {"granted", kAcme, ref_, granted, "server_access",
         std::string(commands::access::kLinkOwnServer)},
        {"no inventory", kBeta, ref_, same_port, "server_access",
         std::string(commands::access::kNoInventoryYet)},
        {"not an entry", kAcme, "6b6b6b6b-1111-4222-8333-444444444444", same_port, "server_access",
         std::string(commands::access::kEntryNotLive)},
        {"another port", kAcme, ref_, other_port, "server_access",
         "Link your server at web-1.internal:22: this one is web-1.internal:2222."},
        // The address compares equal, but the store holds no key under the dotted name.
        {"no key trusted", kAcme, ref_, untrusted, "server_access",
         std::string(commands::access::kHostKeyUntrusted)},
        {"the upper-case reference names the entry", kAcme, upper, same_port, "", ""},
        {"a braced one too, moving the link", kAcme, "{" + ref_ + "}", web1_, "", ""},
    };
    for (const auto& c : cases) {
        auto got = link(c.ref, c.server, c.org);
        if (c.message.empty()) {
            ASSERT_TRUE(got.ok) << c.name << ": " << got.text;
            EXPECT_TRUE(got.value.is_null());
            EXPECT_EQ(linked(kAcme, ref_), c.server) << c.name;
            continue;
        }
        ASSERT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.field(), c.field) << c.name;
        EXPECT_EQ(got.message(), c.message) << c.name;
        EXPECT_EQ(linked(kAcme, ref_), web1_) << c.name;
    }
    EXPECT_EQ(audited(), audits);  // linking is never audited

    // An entry published without keys: any profile at its address links, key or not.
    const auto web2 = add_server("web-2", "web-2.internal", 22);
    auto keyless = add(web2);
    ASSERT_TRUE(keyless.ok) << keyless.text;
    const auto web2b = add_server("web-2b", "WEB-2.internal.", 22);
    auto linked_keyless = link(keyless.value["server_ref"], web2b);
    EXPECT_TRUE(linked_keyless.ok) << linked_keyless.text;

    // One profile may stand for entries of several organisations.
    auto beta = add(web1_, kBeta);
    ASSERT_TRUE(beta.ok) << beta.text;
    auto db = state->db.lock();
    auto links = team_store::links_of(*db, web1_);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->size(), 2u);
}

TEST_F(OrgInventory, UnlinkForgetsOnlyAUuidNamedLinkAndRemoveTombstonesEntryAndCopies) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    const std::string upper = upper_case(ref_);

    for (const auto& [org, spelled] : std::vector<std::pair<std::string, std::string>>{
             {"acme", ref_}, {kAcme, "web-1"}, {kAcme, "6b6b6b6b-1111-4222-8333-444444444444"}}) {
        auto got = call("access_inventory_unlink", {{"orgId", org}, {"serverRef", spelled}});
        ASSERT_TRUE(got.ok) << got.text;
        EXPECT_TRUE(got.value.is_null());
        EXPECT_EQ(linked(kAcme, ref_), web1_) << spelled;
    }
    auto unlinked = call("access_inventory_unlink", {{"orgId", kAcme}, {"serverRef", upper}});
    ASSERT_TRUE(unlinked.ok) << unlinked.text;
    EXPECT_FALSE(linked(kAcme, ref_));
    ASSERT_TRUE(link(ref_, web1_).ok);

    // A member's copy of the entry, held in the access vault beside the grant that uses it.
    const auto access = make_vault(kAcme, "access", std::string(kMember));
    const std::string grant = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
    put(access, grant,
        TeamItem::live(team_items::AccessGrantData{grant, ref_, "klv-bea",
                                                   server_access::AccountMode::created,
                                                   server_access::LinuxLevel::user, false}));
    put(access, ref_, TeamItem::live(*entry(inventory_, ref_)));

    auto refused = call("access_inventory_remove", {{"orgId", kBeta}, {"serverRef", ref_}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), commands::access::kNoInventoryYet);
    auto bad = call("access_inventory_remove", {{"orgId", kAcme}, {"serverRef", "web-1"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.field(), "server_ref");
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"inventory.server_remove", "failed",
                                                   "validation.invalid_value (server_ref)"}));

    auto removed = call("access_inventory_remove", {{"orgId", kAcme}, {"serverRef", upper}});
    ASSERT_TRUE(removed.ok) << removed.text;
    EXPECT_TRUE(removed.value.is_null());
    EXPECT_FALSE(entry(inventory_, ref_));
    EXPECT_FALSE(entry(access, ref_));      // the member's copy went with it
    EXPECT_EQ(linked(kAcme, ref_), web1_);  // links on this device stay
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"inventory.server_remove", "ok", std::nullopt}));

    // An entry that never existed: still a tombstone, still a success.
    const std::string never = "6b6b6b6b-1111-4222-8333-444444444444";
    auto ghost = call("access_inventory_remove", {{"orgId", kAcme}, {"serverRef", never}});
    ASSERT_TRUE(ghost.ok) << ghost.text;
    auto db = state->db.lock();
    auto row = team_store::item(*db, inventory_, never);
    ASSERT_TRUE(row);
    ASSERT_TRUE(*row);
}

// Edits of linked profiles, through the hook every writer of profiles calls.
class EditPropagation : public OrgInventory {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OrgInventory::SetUp());
        team_inventory::install();
        ASSERT_NO_FATAL_FAILURE(publish_web1());
    }
    // Saves the changed profile and tells the hook, as the server commands do.
    std::uint64_t edit(const std::function<void(models::ServerInput&)>& change,
                       const std::string& id = "") {
        const std::string server = id.empty() ? web1_ : id;
        auto db = state->db.lock();
        auto stored = database::get_server(*db, server);
        EXPECT_TRUE(stored);
        auto in = input_of(stored->name, stored->host, stored->port);
        in.id = server;
        in.private_key_path = stored->private_key_path;
        change(in);
        EXPECT_TRUE(database::upsert_server(*db, in));
        const auto before = written_rows(*db);
        team_inventory::after_local_edit(*db, server);
        return written_rows(*db) - before;
    }
    // The rows this connection changed so far: the hook writes nothing unless this grows.
    static std::uint64_t written_rows(sqlite::Connection& c) {
        auto stmt = c.prepare("SELECT total_changes()");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt && stmt->step());
        return static_cast<std::uint64_t>(stmt->column_int64(0));
    }
    // Whether the sync worker's control block the writers are handed was asked for a pass.
    bool nudged() {
        std::lock_guard lock(worker.schedule_mutex);
        return worker.schedule.nudge_at.has_value();
    }

    sync_worker::Worker worker;
};

TEST_F(EditPropagation, ALinkedEntryFollowsWhatItSharesAndNothingElse) {
    ScopedLog log;
    EXPECT_GT(edit([](auto& in) { in.name = "web-one"; }), 0u);
    auto shared = entry(inventory_, ref_);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->name, "web-one");
    EXPECT_EQ(shared->host_keys, std::vector<std::string>{kKey});

    // Fields that are not shared, and a save without a change, write nothing.
    EXPECT_EQ(edit([](auto& in) { in.private_key_path = "/root/.ssh/other"; }), 0u);
    EXPECT_EQ(edit([](auto&) {}), 0u);
    EXPECT_EQ(entry(inventory_, ref_), shared);

    // A host that changes only its letter case reads the keys again from the store.
    {
        auto db = state->db.lock();
        auto changed = *shared;
        changed.host_keys = {kOtherKey};
        ASSERT_TRUE(team_sync::write_item(*db, inventory_, ref_, TeamItem::live(changed)));
    }
    EXPECT_GT(edit([](auto& in) { in.host = "WEB-1.internal"; }), 0u);
    shared = entry(inventory_, ref_);
    EXPECT_EQ(shared->host, "WEB-1.internal");
    EXPECT_EQ(shared->host_keys, std::vector<std::string>{kKey});

    // An entry written by another version is brought to this one by the first edit.
    {
        auto db = state->db.lock();
        auto older = *shared;
        older.options_rev = 4;
        ASSERT_TRUE(team_sync::write_item(*db, inventory_, ref_, TeamItem::live(older)));
    }
    EXPECT_GT(edit([](auto&) {}), 0u);
    EXPECT_EQ(entry(inventory_, ref_)->options_rev, 5);

    // Behind a bastion the entry keeps its last direct state.
    const auto bastion = add_server("bastion", "bastion.internal", 22);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(route::store(*db, web1_, {bastion}, false));
    }
    EXPECT_EQ(edit([](auto& in) { in.name = "web-hidden"; }), 0u);
    EXPECT_EQ(entry(inventory_, ref_)->name, "web-one");
    EXPECT_EQ(log.count(std::string(team_inventory::kEditNotShared)), 0u);
}

TEST_F(EditPropagation, TheServerEditorsSaveReachesTheEntry) {
    auto in = input_of("web-one", "web-1.internal", 22);
    in.id = web1_;
    in.auth_type = "key";  // the editor's check knows key and password sign-in only
    in.tags = {"edge"};
    auto [event, saved] = commands::servers::save_server(state->db, &worker, in, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message();
    const auto shared = entry(inventory_, ref_);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->name, "web-one");
    EXPECT_EQ(shared->tags, std::vector<std::string>{"edge"});
    EXPECT_EQ(shared->host_keys, std::vector<std::string>{kKey});
    EXPECT_TRUE(nudged());
}

TEST_F(EditPropagation, EntriesOfTwoOrganisationsBothFollowAndFailuresOnlyWarn) {
    auto beta = add(web1_, kBeta);
    ASSERT_TRUE(beta.ok) << beta.text;
    const std::string beta_ref = beta.value["server_ref"];
    const auto beta_inventory = inventory_of(kBeta).value_or("");
    ScopedLog log;

    EXPECT_GT(edit([](auto& in) { in.tags = {"edge"}; }), 0u);
    EXPECT_EQ(entry(inventory_, ref_)->tags, std::vector<std::string>{"edge"});
    EXPECT_EQ(entry(beta_inventory, beta_ref)->tags, std::vector<std::string>{"edge"});

    // A new address while the key store cannot be read: nothing written, one warning, the local
    // edit stands.
    break_known_hosts();
    EXPECT_EQ(edit([](auto& in) { in.host = "web-9.internal"; }), 0u);
    mend_known_hosts();
    EXPECT_EQ(entry(inventory_, ref_)->host, "web-1.internal");
    EXPECT_EQ(entry(beta_inventory, beta_ref)->host, "web-1.internal");
    EXPECT_EQ(log.count(std::string(team_inventory::kEditNotShared) +
                        "the trusted host keys could not be read"),
              1u);
    {
        auto db = state->db.lock();
        EXPECT_EQ(database::get_server(*db, web1_)->host, "web-9.internal");
    }

    // A removed entry and a vault this device only reads are passed over in silence.
    auto removed = call("access_inventory_remove", {{"orgId", kAcme}, {"serverRef", ref_}});
    ASSERT_TRUE(removed.ok) << removed.text;
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(fmt::format(
            "UPDATE team_vault_state SET role = 'reader' WHERE vault_id = '{}'", beta_inventory)));
    }
    EXPECT_EQ(edit([](auto& in) { in.name = "web-two"; }), 0u);
    EXPECT_EQ(log.count(std::string(team_inventory::kEditNotShared)), 1u);
}

// A bulk edit carries every server's change into its entry; a failing walk for one server writes
// nothing for it and leaves the local edits and the other entries standing.
TEST_F(EditPropagation, ABulkEditReachesEveryLinkedEntry) {
    const auto web2 = add_server("web-2", "web-2.internal", 22);
    trust("web-2.internal", 22, kKey);
    auto published = add(web2);
    ASSERT_TRUE(published.ok) << published.text;
    const std::string ref2 = published.value["server_ref"];
    const std::vector<std::string> both = {web1_, web2};
    {
        // The editors' checks know key and password sign-in only.
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET auth_type = 'key'"));
    }

    commands::servers::bulk_edit::BulkEdit tags;
    tags.add_tags = {"edge"};
    auto tagged = commands::servers::bulk_edit::run(state->db, &worker, both, tags);
    ASSERT_TRUE(tagged) << tagged.error().message();
    EXPECT_EQ(tagged->updated, 2u);
    EXPECT_EQ(entry(inventory_, ref_)->tags, std::vector<std::string>{"edge"});
    EXPECT_EQ(entry(inventory_, ref2)->tags, std::vector<std::string>{"edge"});
    EXPECT_TRUE(nudged());

    // A new port makes each walk read the key store, which web-1's address no longer finds
    // trusted at all and which cannot be read for either while it is broken.
    ScopedLog log;
    break_known_hosts();
    commands::servers::bulk_edit::BulkEdit port;
    port.port = 2222;
    auto moved = commands::servers::bulk_edit::run(state->db, &worker, both, port);
    mend_known_hosts();
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(entry(inventory_, ref_)->port, 22);
    EXPECT_EQ(entry(inventory_, ref2)->port, 22);
    EXPECT_EQ(log.count("the trusted host keys could not be read"), 2u);
    {
        auto db = state->db.lock();
        EXPECT_EQ(database::get_server(*db, web1_)->port, 2222);
        EXPECT_EQ(database::get_server(*db, web2)->port, 2222);
    }
    auto again = commands::servers::bulk_edit::run(state->db, &worker, both, tags);
    ASSERT_TRUE(again);
    EXPECT_EQ(entry(inventory_, ref_)->port, 2222);
    EXPECT_EQ(entry(inventory_, ref2)->port, 2222);
}

// What a bulk edit hands on as written is the profile a read of its row gives: each field it
// changes reaches the entry as the stored profile has it, and a route it sets keeps the entry at
// its last direct state.
TEST_F(EditPropagation, ABulkEditSharesEachFieldAsTheStoredProfileHasIt) {
    namespace bulk = commands::servers::bulk_edit;
    const auto bastion = add_server("bastion", "bastion.internal", 22);
    {
        // The editors' checks know key and password sign-in only.
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET auth_type = 'key'"));
    }
    struct Case {
        const char* name;
        std::function<void(bulk::BulkEdit&)> change;
    };
    const std::vector<Case> cases = {
        {"tags added",
         [](auto& e) {
             e.add_tags = {"edge", "eu"};
         }},
        {"a tag removed in another case", [](auto& e) { e.remove_tags = {"EDGE"}; }},
        {"a folder", [](auto& e) { e.group_name = "Prod/Web"; }},
        {"no folder", [](auto& e) { e.group_name = ""; }},
        {"an environment", [](auto& e) { e.environment = "staging"; }},
        {"a username", [](auto& e) { e.username = "deploy"; }},
        {"SSH options",
         [](auto& e) {
             e.ssh_options.compression = true;
             e.ssh_options.keepalive_secs = 30;
             e.ssh_options.legacy_algorithms = true;
         }},
    };
    ScopedLog log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = entry(inventory_, ref_);
        ASSERT_TRUE(before);
        bulk::BulkEdit edit;
        c.change(edit);
        auto done = bulk::run(state->db, &worker, {web1_}, edit);
        ASSERT_TRUE(done) << done.error().message();
        const auto shared = entry(inventory_, ref_);
        ASSERT_TRUE(shared);
        EXPECT_NE(*shared, *before);
        auto db = state->db.lock();
        auto stored = database::get_server(*db, web1_);
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_EQ(*shared, team_inventory::org_server_from(*stored, {kKey}));
    }

    const auto direct = entry(inventory_, ref_);
    bulk::BulkEdit routed;
    routed.route = std::vector<std::string>{bastion};
    routed.add_tags = {"hidden"};
    auto done = bulk::run(state->db, &worker, {web1_}, routed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(entry(inventory_, ref_), direct);
    EXPECT_EQ(log.count(std::string(team_inventory::kEditNotShared)), 0u);
}

// A save or a bulk edit of linked profiles commits as often as the same change with no hook at
// all: the entries ride in the change's own transaction, so the profile and its shared copies
// land together (and a save pays one sync to disk, not two).
TEST_F(EditPropagation, TheEntriesRideInTheEditsOwnCommit) {
    const auto web2 = add_server("web-2", "web-2.internal", 22);
    trust("web-2.internal", 22, kKey);
    auto published = add(web2);
    ASSERT_TRUE(published.ok) << published.text;
    const std::string ref2 = published.value["server_ref"];
    auto beta = add(web1_, kBeta);
    ASSERT_TRUE(beta.ok) << beta.text;
    const std::string beta_ref = beta.value["server_ref"];
    const auto beta_inventory = inventory_of(kBeta).value_or("");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET auth_type = 'key'"));
    }
    int edit = 0;
    const auto save = [&] {
        auto in = input_of("web-1", "web-1.internal", 22);
        in.id = web1_;
        in.auth_type = "key";
        in.tags = {fmt::format("edit-{}", ++edit)};
        auto [event, saved] = commands::servers::save_server(state->db, &worker, in, std::nullopt);
        EXPECT_TRUE(saved) << saved.error().message();
    };
    const auto bulk = [&] {
        commands::servers::bulk_edit::BulkEdit tags;
        tags.add_tags = {fmt::format("edit-{}", ++edit)};
        auto tagged = commands::servers::bulk_edit::run(state->db, &worker, {web1_, web2}, tags);
        EXPECT_TRUE(tagged) << tagged.error().message();
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::pair<std::string, std::string>> entries;  // (vault, item) that follow
    };
    const std::vector<Case> cases = {
        {"a save linked in two organisations",
         save,
         {{inventory_, ref_}, {beta_inventory, beta_ref}}},
        {"a bulk edit of two linked profiles", bulk, {{inventory_, ref_}, {inventory_, ref2}}},
    };
    // Commits of this thread only: the sync worker, nudged by an earlier write, may commit on the
    // same connection meanwhile.
    struct Count {
        std::thread::id thread = std::this_thread::get_id();
        int commits = 0;
    };
    const auto commits_of = [&](const std::function<void()>& change) {
        Count count;
        {
            auto db = state->db.lock();
            sqlite3_commit_hook(
                db->handle(),
                [](void* n) {
                    auto* count = static_cast<Count*>(n);
                    if (std::this_thread::get_id() == count->thread) ++count->commits;
                    return 0;
                },
                &count);
        }
        change();
        auto db = state->db.lock();
        sqlite3_commit_hook(db->handle(), nullptr, nullptr);
        return count.commits;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        team_inventory::set_edit_hook(nullptr);
        const int alone = commits_of(c.change);
        team_inventory::install();
        const int linked = commits_of(c.change);
        EXPECT_GE(alone, 1);
        EXPECT_EQ(linked, alone);
        for (const auto& [vault, item] : c.entries) {
            const auto shared = entry(vault, item);
            ASSERT_TRUE(shared) << item;
            EXPECT_EQ(std::find(shared->tags.begin(), shared->tags.end(),
                                fmt::format("edit-{}", edit)) != shared->tags.end(),
                      true)
                << item;
        }
    }
}

}  // namespace
}  // namespace klv::test
