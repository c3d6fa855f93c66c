// The account service of the Organization screen's window test: the fake account service on
// loopback TLS with its device flow, the personal sync routes (for the set-up of encrypted sync
// through the Account and Sync screens), and three organisations of the one account: Acme (its
// name holds markup), where the account is the owner, Beta, where it is a member, and Gamma,
// an inactive membership. It writes the automation file named by argv[1] ({origin,
// verifying_key_pem, trust_roots_pem}), prints one JSON line with its origin, CA, the account's
// user id and the organisations' ids, then takes input lines: "approve" approves the newest
// sign-in, "requests" prints one JSON line with the requests seen (method, path, authorization,
// body) and the user codes, "sync-state" one with the sync state, "account-key" one with the
// account public key the service holds (null before the set-up), "fail-orgs" makes the next GET
// /v1/orgs answer 500, "invite-me" invites the account into Delta and prints the invitation's
// id; the organisation administration, policy and permission routes answer from memory. It stops
// when its input closes.
// A second device, account V, with its own database file and account key pair in a private
// folder, takes the lines "v create <purpose> [subject]", "v write <vault> <snippet|org_server>
// <n>" (n snippets or inventory servers) and "v pass" (its team sync pass); the first of them makes
// V an administrator of Acme and W, with a published account key and no device, a member, and turns
// the fake's team vault routes on. "remove <V|W>" takes the member out of Acme, "swap <V|W>"
// publishes another account key for it and "unswap <V|W>" the real one again; "v list-shared" runs
// V's pass and lists the runbooks Acme shares on V's device, "v incidents" the titles of its shared
// incidents, "v recording <user> <started_at>" writes an old recording into the user's access
// vault. "v note <inventory vault> <server_ref> <text>" is V's edit of a server's shared note
// (the members' uploaded edits merged first, V's text then carried to their vaults). "v
// access-server <host> <port> <user> <key> <host key file>" saves V's server to grant, which "v
// grant <access vault> <inventory vault>" then grants to the account (else web-1.internal), "v
// work" runs V's administrator's work over SSH and "revoke <grant> <mode>" asks for a grant's
// revocation; "v beta-inventory <n>" makes V and the account administrators of Beta and fills
// Beta's inventory with n servers. Each answers one JSON line. "grants-on" turns on the grant
// lifecycle routes (saving, revocation, members, member keys, access requests), and
// "refuse-next-request <status> <code> [max_hours]" refuses the next access request so. W's own
// device, in a private folder of its own, takes "w pass" (its whole member pass: its member key
// made and announced, its granted servers written; answering with the key's file and fingerprint
// and its servers) and "w grant-item <server_ref> <level>" (a grant item W writes into its own
// access vault, with a matching pending grant at the service). "forge-grant <user id>
// <server_ref>" gives a user a pending grant in Acme that no sealed grant item vouches for.
// The presence route of the fake answers PUT
// /v1/orgs/{org}/presence with a signed document of every member's current entries: "w presence
// <server_ref> <kind>" gives W's laptop that tab open since now in Acme, "w presence-clear" none,
// "presence-forge <org>" and "presence-unsigned <org>" make the organisation's next documents name
// another device or carry a broken signature, "presence-ok <org>" sound again, and
// "presence-uploads <org>" prints the bodies received. "fail-orgs <status>" makes every GET
// /v1/orgs answer that status until "ok-orgs". Each answers one JSON line.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_presence.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "sync/client/sync_client.hpp"
#include "team/access/keygen.hpp"
#include "team/access/pass.hpp"
#include "team/access/runner.hpp"
#include "team/access/work.hpp"
#include "team/items/kinds/records.hpp"
#include "team/shared/shared.hpp"
#include "team/shared/versions.hpp"
#include "team/store/links.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/pins.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/keys.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace {

using klv::vault_crypto::keys::AccountKeyPair;

AccountKeyPair new_pair() {
    auto secret = klv::vault_crypto::random_bytes<32>();
    if (!secret) std::abort();
    return AccountKeyPair::from_secret_bytes(std::move(*secret));
}

std::string b64(std::span<const std::uint8_t> bytes) {
    return klv::base64::encode(bytes.data(), bytes.size(), true);
}

// The users of V's and W's devices compare fingerprints with everyone they meet before they
// share anything with them: a key listed for someone this device has not verified yet is
// verified here, as that user would after hearing it read out. A key that changed after it was
// verified stays refused, as on any device.
void verify_whom_we_meet(klv::team_sync::TeamSession& session) {
    auto orgs = klv::team_sync::memberships(session.client);
    if (!orgs) return;
    for (const auto& m : *orgs) {
        klv::team_sync::KeyDirectory directory;
        auto keys = directory.org_keys(session.client, m.id);
        if (!keys) continue;
        auto db = session.db.lock();
        for (const auto& k : **keys) {
            if (!k.public_key || k.user_id == session.user_id) continue;
            if (!klv::team_store::trust_key(*db, k.user_id, *k.public_key)) continue;
            if (auto p = klv::team_store::pin(*db, k.user_id); p && *p && !(*p)->verified())
                (void)klv::team_store::verify_pin(*db, k.user_id, *k.public_key);
        }
    }
}

// The shared library lines of V's and W's devices: "v publish <org> <runbook|snippet> <file>"
// (V, an administrator there, publishes the file as a new shared item or a new version of the
// one of that name; the shared vault made when there is none), "v permissions <org> <vault|runbook>
// <id> <user> <levels>" (a member's levels, comma-separated, as an administrator sets them; the
// document carries them from its next fetch), "<v|w> list-shared <org>" (the device's pass, then
// the runbooks and snippets it lists), "w incidents" (the titles of the shared incidents W's device
// holds) and "<v|w> play <item>" (the device's pass, then the recording's cast as it holds it).
// W's device is made on its first line.
nlohmann::json library_line(klv::team_sync::TeamSession& session, const std::string& org,
                            const std::string& verb, const std::string& arg,
                            std::istringstream& rest) {
    nlohmann::json out = nlohmann::json::object();
    auto orgs = klv::team_sync::memberships(session.client);
    if (!orgs) return {{"error", orgs.error().text()}};
    std::vector<klv::team_sync::OrgMembership> here;
    for (const auto& m : *orgs)
        if (org.empty() || m.id == org) here.push_back(m);
    auto pass = [&]() -> std::optional<std::string> {
        auto report = klv::team_sync::sync_teams(session, here);
        if (!report) return report.error().text();
        return std::nullopt;
    };
    if (auto failed = pass()) return {{"error", *failed}};
    auto shared_vault = [&]() -> std::optional<std::string> {
        auto db = session.db.lock();
        auto vault = klv::team_store::vault_for(*db, org, "shared", std::nullopt);
        if (vault && *vault) return (*vault)->vault_id;
        return std::nullopt;
    };
    if (verb == "publish") {
        std::string file;
        rest >> file;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return {{"error", "cannot read " + file}};
        auto vault = shared_vault();
        if (!vault) {
            auto made = klv::team_sync::create_vault(session, org, "shared", std::nullopt);
            if (!made) return {{"error", made.error().text()}};
            vault = *made;
        }
        const std::string name = std::filesystem::path(file).stem().string();
        std::string id = klv::uuid_v4();
        klv::team_items::TeamItem item;
        {
            auto db = session.db.lock();
            if (arg == "runbook") {
                std::optional<klv::sync_items::RunbookData> current;
                auto live =
                    klv::team_sync::live_items(*db, *vault, klv::team_items::TeamItemKind::Runbook);
                for (const auto& [item_id, held] : live ? *live : decltype(live)::value_type{})
                    if (const auto* d = held.data
                                            ? std::get_if<klv::sync_items::RunbookData>(&*held.data)
                                            : nullptr;
                        d && d->name == name) {
                        id = item_id;
                        current = *d;
                    }
                auto next = klv::team_shared::with_new_version(
                    current, name, "", text.str(), session.user_id, klv::time::store_now(),
                    std::nullopt);
                if (!next) return {{"item", id}, {"vault", *vault}, {"unchanged", true}};
                item = klv::team_items::TeamItem::live(std::move(*next));
            } else if (arg == "snippet") {
                std::string command = text.str();
                while (!command.empty() && command.back() == '\n')
                    command.pop_back();
                item = klv::team_items::TeamItem::live(
                    klv::sync_items::SnippetData{name, std::move(command), {}});
            } else {
                return {{"error", "only runbooks and snippets can be published"}};
            }
            if (auto written = klv::team_sync::write_item(*db, *vault, id, item); !written)
                return {{"error", written.error().display()}};
        }
        if (auto failed = pass()) return {{"error", *failed}};
        return {{"item", id}, {"vault", *vault}};
    }
    auto db = session.db.lock();
    if (verb == "list-shared") {
        auto runbooks = klv::team_shared::from_vaults::shared_runbooks(*db);
        auto snippets = klv::team_shared::from_vaults::shared_snippets(*db);
        if (!runbooks || !snippets)
            return {{"error", !runbooks ? runbooks.error().display() : snippets.error().display()}};
        out["runbooks"] = nlohmann::json::array();
        for (const auto& r : *runbooks)
            if (org.empty() || r.org_id == org)
                out["runbooks"].push_back({{"id", r.runbook.id},
                                           {"name", r.runbook.name},
                                           {"content_yaml", r.runbook.content_yaml},
                                           {"latest", r.latest_version_number.value_or(0)}});
        out["snippets"] = nlohmann::json::array();
        for (const auto& sn : *snippets)
            if (org.empty() || sn.org_id == org)
                out["snippets"].push_back(
                    {{"id", sn.item_id}, {"label", sn.label}, {"command", sn.command}});
        return out;
    }
    if (verb == "incidents") {
        out["titles"] = nlohmann::json::array();
        auto vault = klv::team_store::vault_for(*db, org, "shared", std::nullopt);
        if (!vault || !*vault) return out;
        auto live = klv::team_sync::live_items(*db, (*vault)->vault_id,
                                               klv::team_items::TeamItemKind::Incident);
        for (const auto& [id, item] : live ? *live : decltype(live)::value_type{})
            if (item.data)
                if (auto* d = std::get_if<klv::team_items::IncidentData>(&*item.data))
                    out["titles"].push_back(d->title);
        return out;
    }
    if (verb == "play") {
        auto vaults = klv::team_store::vaults(*db);
        for (const auto& v : vaults ? *vaults : decltype(vaults)::value_type{}) {
            auto live = klv::team_sync::live_items(*db, v.vault_id,
                                                   klv::team_items::TeamItemKind::Recording);
            for (const auto& [id, item] : live ? *live : decltype(live)::value_type{})
                if (id == arg && item.data)
                    if (auto* d = std::get_if<klv::team_items::RecordingData>(&*item.data))
                        return {{"title", d->title}, {"cast", d->cast}};
        }
        return {{"error", "this device holds no such recording"}};
    }
    return {{"error", "unknown line"}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: klv_team_peer <automation file>\n";
        return 2;
    }
    constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
    constexpr const char* kAcme = "3c0b8e55-6d1a-4f2b-9e7c-1a2b3c4d5e6f";
    constexpr const char* kBeta = "5e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";
    constexpr const char* kGamma = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
    klv::test::FakeAccountService fake;
    fake.enable_device_flow(600, 1);
    fake.enable_sync();
    // The account's document names Acme as the organisation that manages it, where recordings
    // are shared.
    fake.add_account(
        klv::test::FakeAccount{.user_id = kUser,
                               .email = "ops@example.com",
                               .extra_claims = {{"organization",
                                                 {{"id", kAcme},
                                                  {"name", "<b>Acme</b> & Co"},
                                                  {"role", "owner"},
                                                  {"policy_version", "v1"},
                                                  {"policies", nlohmann::json::object()}}}}});
    fake.add_org(kAcme, "<b>Acme</b> & Co");
    fake.add_org(kBeta, "Beta");
    fake.add_org(kGamma, "Gamma");
    fake.set_member(kAcme, kUser, "ops@example.com", "owner");
    fake.set_member(kBeta, kUser, "ops@example.com", "member");
    fake.set_member(kGamma, kUser, "ops@example.com", "admin", false);
    // Delta invites the account; the administration routes answer from memory.
    constexpr const char* kDelta = "8b7a6c5d-4e3f-4a2b-9c1d-0e9f8a7b6c5d";
    fake.add_org(kDelta, "Delta");
    fake.enable_org_admin();
    fake.enable_org_policies();
    fake.enable_server_access();
    klv::test::FakePresence presence(fake);
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"origin", fake.origin()},
                              {"verifying_key_pem", fake.key().public_pem()},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    std::cout << nlohmann::json{{"origin", fake.origin()},
                                {"ca", fake.ca().ca_pem()},
                                {"user_id", kUser},
                                {"orgs",
                                 {{"acme", kAcme},
                                  {"beta", kBeta},
                                  {"gamma", kGamma},
                                  {"delta", kDelta}}}}
                     .dump()
              << std::endl;
    constexpr const char* kV = "4d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a";
    constexpr const char* kW = "6e5d4c3b-2a1f-4e0d-8c9b-8a7f6e5d4c3b";
    const AccountKeyPair v_pair = new_pair(), w_pair = new_pair();
    klv::test::TempDir v_dir;
    std::optional<klv::SharedDatabase> v_db;
    std::optional<klv::team_sync::TeamSession> v_session;
    std::unique_ptr<klv::test::FakeAccountService::Trust> trust;
    auto user_of = [&](const std::string& name) -> std::string {
        return name == "V" ? kV : name == "W" ? kW : name;
    };
    auto real_key = [&](const std::string& id) {
        return b64(id == kV ? v_pair.public_key : w_pair.public_key);
    };
    // V's device, made on its first line so that a run without it sees the service as before.
    auto device = [&]() -> klv::team_sync::TeamSession* {
        if (v_session) return &*v_session;
        auto opened = klv::database::open(v_dir.path());
        if (!opened) return nullptr;
        v_db.emplace(std::move(*opened));
        fake.add_account(klv::test::FakeAccount{
            .user_id = kV, .email = "v@example.com", .device_of_token = {{"tok-v", "v-laptop"}}});
        // The device's HTTPS client trusts the fake's CA, as the window's does.
        trust = fake.trust();
        fake.enable_team_vaults();
        fake.set_member(kAcme, kV, "v@example.com", "admin");
        fake.set_member(kAcme, kW, "w@example.com", "member");
        fake.publish_account_key(kV, real_key(kV));
        fake.publish_account_key(kW, real_key(kW));
        auto client = klv::SyncClient::make(fake.origin(), "tok-v");
        if (!client) return nullptr;
        v_session.emplace(klv::team_sync::TeamSession{kV, v_pair, std::move(*client), *v_db});
        return &*v_session;
    };
    // W's device, made on its first "w" line (after V's, which makes W a member of Acme).
    klv::test::TempDir w_dir;
    std::optional<klv::SharedDatabase> w_db;
    std::optional<klv::team_sync::TeamSession> w_session;
    auto member_device = [&]() -> klv::team_sync::TeamSession* {
        if (w_session) return &*w_session;
        if (!device()) return nullptr;
        auto opened = klv::database::open(w_dir.path());
        if (!opened) return nullptr;
        w_db.emplace(std::move(*opened));
        fake.add_account(klv::test::FakeAccount{
            .user_id = kW, .email = "w@example.com", .device_of_token = {{"tok-w", "w-laptop"}}});
        auto client = klv::SyncClient::make(fake.origin(), "tok-w");
        if (!client) return nullptr;
        w_session.emplace(klv::team_sync::TeamSession{kW, w_pair, std::move(*client), *w_db});
        return &*w_session;
    };
    // "v access-server": the server V's grants go to, as V's own saved server.
    struct AccessServer {
        std::string id, host;
        std::uint16_t port = 0;
        std::vector<std::string> host_keys;
    };
    std::optional<AccessServer> access_server;
    // The shared library's lines use W's one device too.
    auto& w_device = member_device;
    auto org_named = [&](const std::string& name) -> std::string {
        return name == "acme" ? kAcme : name == "beta" ? kBeta : name;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto codes = fake.user_codes();
        std::istringstream words(line);
        std::string verb, a, b, c;
        words >> verb >> a >> b >> c;
        // W's device answers the shared library's lines here, its access and presence lines below.
        const bool w_library = a == "list-shared" || a == "incidents" || a == "play";
        if ((verb == "w" && w_library) ||
            (verb == "v" && (a == "publish" || a == "permissions" || a == "play"))) {
            auto* session = verb == "w" ? w_device() : device();
            if (session) verify_whom_we_meet(*session);
            nlohmann::json out = {{"done", line}};
            if (!session) {
                out["error"] = "the device could not start";
            } else if (a == "permissions") {
                // "v permissions <org> <rtype> <id> <user> <levels>"
                std::string id, user, levels, level;
                words >> id >> user >> levels;
                nlohmann::json list = nlohmann::json::array();
                std::istringstream each(levels);
                while (std::getline(each, level, ','))
                    if (!level.empty()) list.push_back(level);
                fake.set_member_levels(org_named(b), c, id, user == "U" ? kUser : user_of(user),
                                       list);
            } else {
                // V administers Beta too, where it publishes.
                if (verb == "v") fake.set_member(kBeta, kV, "v@example.com", "admin");
                const std::string org = a == "play" ? "" : a == "incidents" ? kAcme : org_named(b);
                out.update(library_line(*session, org, a, a == "play" ? b : c, words));
            }
            std::cout << out.dump() << std::endl;
            continue;
        }
        if (verb == "v") {
            auto* session = device();
            if (session) verify_whom_we_meet(*session);
            nlohmann::json out = {{"done", line}};
            if (!session) {
                out["error"] = "the second device could not start";
            } else if (a == "create") {
                auto made = klv::team_sync::create_vault(
                    *session, kAcme, b, c.empty() ? std::nullopt : std::optional(user_of(c)));
                if (made)
                    out["vault"] = *made;
                else
                    out["error"] = made.error().text();
            } else if (a == "beta-inventory") {
                // "v beta-inventory <n>": V and this account administer Beta, whose inventory V
                // creates with n servers beta-1.internal... and seals to both with its pass.
                fake.set_member(kBeta, kUser, "ops@example.com", "admin");
                fake.set_member(kBeta, kV, "v@example.com", "admin");
                auto made =
                    klv::team_sync::create_vault(*session, kBeta, "inventory", std::nullopt);
                const int n = std::stoi(b);
                for (int i = 1; made && i <= n && !out.contains("error"); ++i) {
                    klv::team_items::OrgServerData s;
                    s.name = fmt::format("beta-{}", i);
                    s.host = fmt::format("beta-{}.internal", i);
                    s.port = 2200 + i;
                    s.protocols = {"ssh"};
                    s.environment = "staging";
                    auto db = v_db->lock();
                    auto written = klv::team_sync::write_item(
                        *db, *made, klv::uuid_v4(), klv::team_items::TeamItem::live(std::move(s)));
                    if (!written) out["error"] = written.error().display();
                }
                klv::team_sync::OrgMembership beta;
                beta.id = kBeta;
                beta.name = "Beta";
                beta.role = "admin";
                if (!made) {
                    out["error"] = made.error().text();
                } else if (!out.contains("error")) {
                    auto report = klv::team_sync::sync_teams(*session, {beta});
                    if (report) {
                        out["vault"] = *made;
                        out["errors"] = report->errors;
                    } else {
                        out["error"] = report.error().text();
                    }
                }
            } else if (a == "access-server") {
                // "v access-server <host> <port> <user> <key> <host key file>"
                std::string user, key, host_key_file;
                words >> user >> key >> host_key_file;
                std::ifstream in(host_key_file);
                std::string type, blob;
                in >> type >> blob;
                const auto store = v_dir.path() / "known_hosts";
                std::ofstream(store) << "[" << b << "]:" << c << " " << type << " " << blob << "\n";
                klv::host_identity::testing::forget_path();
                klv::models::ServerInput in_server;
                in_server.name = "access-admin";
                in_server.host = b;
                in_server.port = static_cast<std::uint16_t>(std::stoi(c));
                in_server.username = user;
                in_server.protocols = {"ssh"};
                in_server.auth_type = "key";
                in_server.private_key_path = key;
                auto db = v_db->lock();
                auto id = klv::database::upsert_server(*db, in_server);
                if (auto ok = klv::host_identity::init(store); !ok || !id) {
                    out["error"] = "the access server could not be saved";
                } else {
                    access_server = AccessServer{*id, b, in_server.port, {type + " " + blob}};
                    out["server"] = *id;
                }
            } else if (a == "work") {
                klv::team_sync::OrgMembership acme;
                acme.id = kAcme;
                acme.name = "Acme";
                acme.role = "admin";
                auto work = klv::team_access::run_admin_work(*session,
                                                             klv::team_access::SshRunner{}, {acme});
                if (work)
                    out["work"] = klv::records::to_value(*work);
                else
                    out["error"] = work.error().text();
            } else if (a == "grant") {
                // "v grant <access vault> <inventory vault>": web-1 in the inventory, granted to
                // this account as klv-alice (user, created), as saving a grant writes it.
                // With an access server: "web-2" there, linked to V's saved server.
                const std::string ref = klv::uuid_v4(), grant = klv::uuid_v4();
                klv::team_items::OrgServerData s;
                s.name = access_server ? "web-2" : "web-1";
                s.host = access_server ? access_server->host : "web-1.internal";
                s.port = access_server ? access_server->port : 22;
                if (access_server) s.host_keys = access_server->host_keys;
                s.protocols = {"ssh"};
                s.environment = "production";
                auto copy = s;
                copy.username = "klv-alice";
                const klv::team_items::AccessGrantData g{grant,
                                                         ref,
                                                         "klv-alice",
                                                         klv::server_access::AccountMode::created,
                                                         klv::server_access::LinuxLevel::user,
                                                         false};
                auto db = v_db->lock();
                if (access_server)
                    (void)klv::team_store::link_inventory(*db, kAcme, ref, access_server->id);
                for (const auto& [vault, id, item] :
                     {std::tuple{c, ref, klv::team_items::TeamItem::live(s)},
                      std::tuple{c, grant, klv::team_items::TeamItem::live(g)},
                      std::tuple{b, grant, klv::team_items::TeamItem::live(g)},
                      std::tuple{b, ref, klv::team_items::TeamItem::live(copy)}})
                    if (auto written = klv::team_sync::write_item(*db, vault, id, item); !written)
                        out["error"] = written.error().display();
                fake.add_grant(kAcme, {{"id", grant},
                                       {"user_id", kUser},
                                       {"server_ref", ref},
                                       {"linux_level", "user"},
                                       {"account_mode", "created"},
                                       {"capabilities", {"terminal", "tunnels"}}});
                out["grant"] = grant;
                out["ref"] = ref;
            } else if (a == "write" && c == "server") {
                // Inventory servers: "v write <vault> server <n>".
                int n = 0;
                words >> n;
                for (int i = 1; i <= n; ++i) {
                    klv::team_items::OrgServerData s;
                    s.name = fmt::format("inv-{}", i);
                    s.host = fmt::format("inv-{}.internal", i);
                    s.port = 22;
                    s.protocols = {"ssh"};
                    s.tags = {"team"};
                    s.environment = "production";
                    auto db = v_db->lock();
                    auto written = klv::team_sync::write_item(
                        *db, b, klv::uuid_v4(), klv::team_items::TeamItem::live(std::move(s)));
                    if (!written) {
                        out["error"] = written.error().display();
                        break;
                    }
                }
            } else if (a == "write" && c != "snippet" && c != "org_server") {
                out["error"] = "only snippets and servers can be written";
            } else if (a == "write") {
                int n = 0;
                words >> n;
                for (int i = 1; i <= n; ++i) {
                    auto item = [&] {
                        if (c == "snippet")
                            return klv::team_items::TeamItem::live(klv::sync_items::SnippetData{
                                fmt::format("shared {}", i), fmt::format("echo shared-{}", i), {}});
                        klv::team_items::OrgServerData server;
                        server.name = fmt::format("acme server {}", i);
                        server.host = fmt::format("srv-{}.acme-internal.example", i);
                        server.port = 22;
                        server.username = "ops";
                        server.protocols = {"ssh"};
                        server.environment = "production";
                        return klv::team_items::TeamItem::live(std::move(server));
                    }();
                    auto db = v_db->lock();
                    auto written = klv::team_sync::write_item(*db, b, klv::uuid_v4(), item);
                    if (!written) {
                        out["error"] = written.error().display();
                        break;
                    }
                }
            } else if (a == "note") {
                // "v note <inventory vault> <server_ref> <text>": V edits the server's note in
                // Acme's inventory as its administrator's device does: what members uploaded is
                // merged first, then V's text replaces the merged one and reaches their vaults.
                std::string text;
                std::getline(words >> std::ws, text);
                klv::team_sync::OrgMembership acme;
                acme.id = kAcme;
                acme.name = "Acme";
                acme.role = "admin";
                auto step = [&]() -> bool {
                    if (out.contains("error")) return false;
                    if (auto report = klv::team_sync::sync_teams(*session, {acme}); !report)
                        out["error"] = report.error().text();
                    return !out.contains("error");
                };
                if (step()) {
                    auto db = v_db->lock();
                    const auto now = klv::time::Clock::now();
                    if (auto merged = klv::team_notes::relay(*db, kAcme, now); !merged)
                        out["error"] = merged.error().display();
                    auto held = klv::team_notes::note_in(*db, b, c);
                    if (!held) out["error"] = held.error().display();
                    if (!out.contains("error")) {
                        const std::string from = *held ? (*held)->note.text : std::string();
                        klv::team_items::ServerNoteData note{
                            c,
                            text,
                            "v@example.com",
                            klv::time::format_rfc3339(now, klv::time::Fraction::kNone,
                                                      klv::time::Offset::kZ),
                            klv::team_notes::text_hash(text),
                            klv::team_notes::text_hash(from)};
                        if (auto written = klv::team_sync::write_item(
                                *db, b, klv::team_notes::note_item_id(c),
                                klv::team_items::TeamItem::live(std::move(note)));
                            !written)
                            out["error"] = written.error().display();
                        else if (auto copied = klv::team_notes::relay(*db, kAcme, now); !copied)
                            out["error"] = copied.error().display();
                        out["was"] = from;
                    }
                }
                step();
            } else if (a == "pass") {
                klv::team_sync::OrgMembership acme;
                acme.id = kAcme;
                acme.name = "Acme";
                acme.role = "admin";
                auto report = klv::team_sync::sync_teams(*session, {acme});
                if (report) {
                    out["pushed"] = report->pushed;
                    out["sealed"] = report->sealed;
                    out["rekeyed"] = report->rekeyed;
                    out["errors"] = report->errors;
                } else {
                    out["error"] = report.error().text();
                }
            } else if (a == "list-shared") {
                // V's pass, then the runbooks Acme shares as V's device lists them.
                klv::team_sync::OrgMembership acme;
                acme.id = kAcme;
                acme.name = "Acme";
                acme.role = "admin";
                auto report = klv::team_sync::sync_teams(*session, {acme});
                auto db = v_db->lock();
                auto list = klv::team_shared::from_vaults::shared_runbooks(*db);
                if (!report || !list) {
                    out["error"] = !report ? report.error().text() : list.error().display();
                } else {
                    out["runbooks"] = nlohmann::json::array();
                    for (const auto& r : *list)
                        out["runbooks"].push_back(
                            {{"name", r.runbook.name},
                             {"content_yaml", r.runbook.content_yaml},
                             {"latest", r.latest_version_number.value_or(0)}});
                }
            } else if (a == "recording") {
                // "v recording <user> <started_at>": V's pass, then a recording of web-1 that
                // started then, written into the user's access vault and pushed.
                klv::team_sync::OrgMembership acme;
                acme.id = kAcme;
                acme.name = "Acme";
                acme.role = "admin";
                auto report = klv::team_sync::sync_teams(*session, {acme});
                std::optional<std::string> vault_id;
                {
                    auto db = v_db->lock();
                    auto vault = klv::team_store::vault_for(*db, kAcme, "access", user_of(b));
                    if (vault && *vault) vault_id = (*vault)->vault_id;
                }
                if (!report || !vault_id) {
                    out["error"] = !report ? report.error().text() : "V holds no such access vault";
                } else {
                    klv::team_items::RecordingData r;
                    r.title = "old web-1 session";
                    r.kind = "ssh";
                    r.server_name = "web-1";
                    r.environment = "production";
                    r.started_at = c;
                    r.duration_ms = 1000;
                    r.source_id = klv::uuid_v4();
                    r.shared_by = "v@example.com";
                    r.shared_at = c;
                    r.cast =
                        "{\"version\": 2, \"width\": 80, \"height\": 24}\n[0.5, \"o\", "
                        "\"old\\r\\n\"]\n";
                    const std::string id = klv::uuid_v4();
                    {
                        auto db = v_db->lock();
                        if (auto written = klv::team_sync::write_item(
                                *db, *vault_id, id, klv::team_items::TeamItem::live(std::move(r)));
                            !written)
                            out["error"] = written.error().display();
                    }
                    auto pushed = klv::team_sync::sync_teams(*session, {acme});
                    if (!pushed) out["error"] = pushed.error().text();
                    out["item"] = id;
                    out["vault"] = *vault_id;
                }
            } else if (a == "incidents") {
                // V's pass, then the titles of the incidents Acme's shared vault holds.
                klv::team_sync::OrgMembership acme;
                acme.id = kAcme;
                acme.name = "Acme";
                acme.role = "admin";
                auto report = klv::team_sync::sync_teams(*session, {acme});
                auto db = v_db->lock();
                auto vault = klv::team_store::vault_for(*db, kAcme, "shared", std::nullopt);
                out["titles"] = nlohmann::json::array();
                if (!report) {
                    out["error"] = report.error().text();
                } else if (vault && *vault) {
                    auto live = klv::team_sync::live_items(*db, (*vault)->vault_id,
                                                           klv::team_items::TeamItemKind::Incident);
                    if (!live) out["error"] = live.error().display();
                    for (const auto& [id, item] : live ? *live : decltype(live)::value_type{})
                        if (item.data)
                            if (auto* d = std::get_if<klv::team_items::IncidentData>(&*item.data))
                                out["titles"].push_back(d->title);
                }
            } else {
                out["error"] = "unknown line";
            }
            std::cout << out.dump() << std::endl;
            continue;
        }
        if (verb == "w" && (a == "pass" || a == "grant-item")) {
            // "w pass": W's team sync pass; "w grant-item <server_ref> <level>": W writes a grant
            // of a created account at that level for itself into its own access vault, uploads
            // it, and the service lists a matching pending grant, as a member who forges one.
            auto* session = member_device();
            if (session) verify_whom_we_meet(*session);
            nlohmann::json out = {{"done", line}};
            klv::team_sync::OrgMembership acme;
            acme.id = kAcme;
            acme.name = "Acme";
            acme.role = "member";
            auto pass = [&]() -> bool {
                auto report = klv::team_sync::sync_teams(*session, {acme});
                if (!report) out["error"] = report.error().text();
                return report.has_value();
            };
            if (!session) {
                out["error"] = "W's device could not start";
            } else if (a == "pass") {
                // W's whole member pass, as its application runs it: its member key made and
                // announced, then its granted servers written from its access copies.
                auto report = klv::team_access::team_pass(*session, w_dir.path() / "keys",
                                                          klv::team_access::SshKeygen{},
                                                          klv::team_access::SshRunner{});
                if (!report) {
                    out["error"] = report.error().text();
                } else {
                    out["managed_servers"] = report->managed_servers;
                    out["errors"] = report->errors;
                    auto db = w_db->lock();
                    if (auto key = klv::team_store::member_key(*db, kAcme); key && *key)
                        out["key"] = {{"path", (*key)->key_path},
                                      {"fingerprint", (*key)->fingerprint}};
                    out["servers"] = nlohmann::json::array();
                    if (auto servers = klv::database::list_servers(*db); servers)
                        for (const auto& s : *servers)
                            out["servers"].push_back({{"name", s.name},
                                                      {"host", s.host},
                                                      {"port", s.port},
                                                      {"username", s.username}});
                }
            } else if (a == "grant-item" && pass()) {
                const std::string grant = klv::uuid_v4();
                const auto level = c == "sudo" ? klv::server_access::LinuxLevel::sudo
                                               : klv::server_access::LinuxLevel::user;
                const klv::team_items::AccessGrantData g{
                    grant, b, "klv-forged", klv::server_access::AccountMode::created, level, false};
                auto vault = [&] {
                    auto db = w_db->lock();
                    return klv::team_store::vault_for(*db, kAcme, "access", std::string(kW));
                }();
                if (!vault || !*vault) {
                    out["error"] = "W holds no access vault";
                } else {
                    {
                        auto db = w_db->lock();
                        if (auto written = klv::team_sync::write_item(
                                *db, (*vault)->vault_id, grant, klv::team_items::TeamItem::live(g));
                            !written)
                            out["error"] = written.error().display();
                    }
                    if (!out.contains("error") && pass()) {
                        fake.add_grant(kAcme, {{"id", grant},
                                               {"user_id", kW},
                                               {"server_ref", b},
                                               {"linux_level", c},
                                               {"account_mode", "created"},
                                               {"capabilities", {"terminal"}}});
                        out["grant"] = grant;
                    }
                }
            } else if (a != "grant-item") {
                out["error"] = "unknown line";
            }
            std::cout << out.dump() << std::endl;
            continue;
        }
        if (verb == "w" && a == "presence") {
            // "w presence <server_ref> <kind>": W's laptop has that tab open since now.
            presence.put(
                kAcme, kW, "w@example.com", "w-laptop",
                nlohmann::json::array(
                    {{{"kind", c},
                      {"server_ref", b},
                      {"started_at", klv::time::format_rfc3339(std::chrono::system_clock::now(),
                                                               klv::time::Fraction::kNone,
                                                               klv::time::Offset::kZ)}}}));
        } else if (verb == "w" && a == "presence-clear") {
            presence.put(kAcme, kW, "w@example.com", "w-laptop", nlohmann::json::array());
        } else if (verb == "presence-forge" || verb == "presence-unsigned" ||
                   verb == "presence-ok") {
            // "<verb> <org>": the organisation's next presence documents name another device,
            // carry a broken signature, or are as they should be again.
            presence.reply(a, verb == "presence-forge" ? klv::test::FakePresence::Reply::OtherDevice
                              : verb == "presence-unsigned"
                                  ? klv::test::FakePresence::Reply::Unsigned
                                  : klv::test::FakePresence::Reply::Signed);
        } else if (verb == "presence-uploads") {
            // The bodies the organisation received, oldest first.
            std::cout << nlohmann::json{{"uploads", presence.uploads(a)}}.dump() << std::endl;
            continue;
        } else if (verb == "revoke") {
            // "revoke <grant> <mode>": the organisation asks for the grant's revocation.
            fake.revoke_grant(a, b);
        } else if (verb == "forge-grant") {
            // "forge-grant <user id> <server_ref>": a pending grant in Acme that only the service
            // holds (in the user's signed document and the administrators' grant lists), with no
            // sealed grant item in any vault.
            const std::string grant = klv::uuid_v4();
            fake.add_grant(kAcme, {{"id", grant},
                                   {"user_id", a},
                                   {"server_ref", b},
                                   {"linux_level", "user"},
                                   {"account_mode", "created"},
                                   {"capabilities", {"terminal"}}});
            std::cout << nlohmann::json{{"grant", grant}}.dump() << std::endl;
            continue;
        } else if (verb == "remove") {
            fake.remove_member(kAcme, user_of(a));
        } else if (verb == "swap") {
            fake.publish_account_key(user_of(a), b64(new_pair().public_key));
        } else if (verb == "unswap") {
            fake.publish_account_key(user_of(a), real_key(user_of(a)));
        } else if (line == "grants-on") {
            fake.enable_access_grants();
        } else if (verb == "refuse-next-request") {
            fake.refuse_next_request(
                std::stoi(a), b,
                c.empty() ? std::nullopt
                          : std::optional(static_cast<std::uint32_t>(std::stoul(c))));
        } else if (line == "invite-me") {
            std::cout << nlohmann::json{{"invitation",
                                         fake.invite(kDelta, "ops@example.com", "member")}}
                             .dump()
                      << std::endl;
            continue;
        } else if (line == "approve" && !codes.empty()) {
            fake.approve(codes.back(), kUser);
        } else if (verb == "fail-orgs" && !a.empty()) {
            // "fail-orgs <status>": every GET /v1/orgs answers that status until "ok-orgs".
            fake.fail_route("GET", "/v1/orgs",
                            klv::test::ScriptedReply{
                                .status = std::stoi(a),
                                .body = R"({"error":{"code":"unavailable","message":"down"}})"});
        } else if (line == "ok-orgs") {
            fake.fail_route("GET", "/v1/orgs", std::nullopt);
        } else if (line == "fail-orgs") {
            fake.script("GET", "/v1/orgs",
                        {.status = 500, .body = R"({"error":{"code":"unavailable"}})"});
        } else if (line == "sync-state") {
            std::cout << nlohmann::json{{"sync_state", fake.sync_state()}}.dump() << std::endl;
            continue;
        } else if (line == "account-key") {
            const auto state = fake.sync_state();
            nlohmann::json key = nullptr;
            if (state.contains(kUser) && state[kUser].contains("public_key"))
                key = state[kUser]["public_key"];
            std::cout << nlohmann::json{{"public_key", key}}.dump() << std::endl;
            continue;
        } else if (line == "requests") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : fake.requests())
                list.push_back({{"method", r.method},
                                {"path", r.path},
                                {"authorization", r.header("authorization").value_or("")},
                                {"body", r.body}});
            std::cout << nlohmann::json{{"requests", list}, {"codes", codes}}.dump() << std::endl;
            continue;
        }
        std::cout << nlohmann::json{{"done", line}}.dump() << std::endl;
    }
    return 0;
}
