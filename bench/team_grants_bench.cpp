// The grant lifecycle commands against the fake account service on loopback TLS, a real database
// file and a loopback sshd, each beside the programs that do the same work, in interleaved rounds
// (medians reported):
// - access_grant_save without work (key directory, pin, three item writes, one sync, the
//   registration, the audit event) beside curl replaying the requests the command sent (same
//   methods, targets, headers and bodies, one process with keep-alive) plus the sqlite3 program
//   replaying the statements it ran (sqlite3_trace_v2) on a copy of the file as it was before;
//   target at most 1.3x the sum;
// - access_requests_list of 200 requests whose reasons lie in 50 access vaults beside curl
//   fetching the same list plus sqlite3 running the same reads; at most 1.2x the sum, and the heap
//   growth during the call at most 4x the reply (beside it the growth of a bare fetch of the list,
//   and of the in-process service alone while curl fetches it: the service's answer is counted
//   in the same heap);
// - access_server_accounts on a server with 500 accounts beside ssh with the same key and options
//   running /bin/sh -s fed the same wrapped text; at most 1.05x and at most 30 ms more;
// - server_save of a profile linked to entries of three organisations beside the same save of an
//   unlinked profile (at most 1.3x; the propagation runs under the database lock, so the added
//   time bounds the added hold, at most 5 ms), and a bulk edit of 200 linked servers beside the
//   same edit of 200 unlinked ones (at most 1.5x).
// These share the process with team_bench.cpp's world; theirs runs first (registration order), so
// this world's service and keyring take over only after those are done.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "inventory/commands/bulk_edit.hpp"
#include "inventory/commands/server_commands.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "measure.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/meta.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/access/inventory.hpp"
#include "team/access/runner.hpp"
#include "team/commands/access.hpp"
#include "team/commands/account_commands.hpp"
#include "team/commands/request_commands.hpp"
#include "team/items/kinds/records.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/server_access/script.hpp"
#include "team/store/links.hpp"
#include "team/store/pins.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/vaults.hpp"
#include "team_world.hpp"
#include "vault_crypto/vault_crypto.hpp"

#define KLV_LIVE_HEAP_WATCH_ONLY  // team_bench.cpp defines the counting operators
#include "live_heap.hpp"

namespace {

namespace fs = std::filesystem;
using namespace klv;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kBeta = "1c8d4d2f-62b5-4b5c-8e1f-3a1b7c2d0e22";
constexpr const char* kGamma = "2d9e5e3a-73c6-4c6d-9f2a-4b2c8d3e1f33";
constexpr const char* kMember = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0a2x2YmVuY2hob3N0a2V5MDAwMDAwMDAwMDAw";
constexpr int kRounds = 7;

using bench::team::b64;
using bench::team::Capture;
using bench::team::must;
using bench::team::new_pair;

std::string member_id(int i) {
    return fmt::format("{:08x}-5e4f-4a3b-8c2d-1e0f9a8b7c6d", 0x10000000 + i);
}
std::string numbered_id(unsigned prefix, int i) {
    return fmt::format("{:08x}-1111-4222-8333-{:012x}", prefix, i);
}

struct GrantWorld {
    vault::platform::ScopedMemoryKeyring keyring;
    test::FakeAccountService fake;
    std::unique_ptr<test::FakeAccountService::Use> use = fake.use();
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::open_app_state(dir);
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::unique_ptr<dispatch::Dispatcher> dispatcher;
    vault_crypto::keys::AccountKeyPair pair = new_pair();
    vault_crypto::keys::AccountKeyPair theirs = new_pair();
    fs::path ca = dir.path() / "ca.pem";
    fs::path known_hosts = dir.path() / "known_hosts";
    std::string inventory;  // Acme's, holding web-1 under kRef
    static constexpr const char* kRef = "5a5a5a5a-1111-4222-8333-444444444444";

    GrantWorld() {
        bench::team::clear_proxies();
        test::set_locked(*state, false);
        registry.manage(state);
        dispatch::CommandTable table;
        team_commands::register_commands(table);
        commands::servers::register_commands(table);
        dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(table), registry, &runtime);
        fake.add_account({kUser, "ops@example.com", {{"tok-a", "dev-a"}}});
        fake.add_org(kAcme, "Acme");
        fake.add_org(kBeta, "Beta");
        fake.add_org(kGamma, "Gamma");
        fake.set_member(kAcme, kUser, "ops@example.com", "owner");
        fake.set_member(kBeta, kUser, "ops@example.com", "admin");
        fake.set_member(kGamma, kUser, "ops@example.com", "admin");
        fake.set_member(kAcme, kMember, "bea@example.com", "member");
        fake.enable_sync();
        fake.enable_team_vaults();
        fake.enable_access_grants();
        fake.publish_account_key(kMember, b64(theirs.public_key));
        std::ofstream(ca) << fake.ca().ca_pem();
        test::write_file(known_hosts, "", 0600);
        host_identity::testing::forget_path();
        must(host_identity::init(known_hosts).has_value(), "known hosts");
        must(vault::platform::set_secret(account::kTokenReference, "tok-a").has_value(), "token");
        const sync_secrets::OsSecrets secrets;
        must(sync_engine::store_account(secrets, pair.secret.span()).has_value(), "account");
        {
            auto db = state->db.lock();
            auto device = account::device_id(*db);
            test::FakeAccount account{kUser, "ops@example.com", {}};
            must(database::commercial_value_set(
                     *db, account::kDocumentKey,
                     fake.sign_document(fake.document_claims(account, device ? *device : "")))
                     .has_value(),
                 "document");
            must(sync_store::bind(*db, {kUser, "vault-1", 1, b64(pair.public_key),
                                        std::vector<std::uint8_t>(72, 7)})
                     .has_value(),
                 "bind");
            (void)team_store::trust_key(*db, kMember, b64(theirs.public_key));
        }
        team_inventory::install();
        auto s = session();
        auto vault = team_sync::create_vault(s, kAcme, "inventory", std::nullopt);
        must(vault.has_value(), "inventory vault");
        inventory = *vault;
        team_items::OrgServerData web1;
        web1.name = "web-1";
        web1.host = "web-1.internal";
        web1.port = 22;
        web1.username = "admin";
        web1.protocols = {"ssh"};
        web1.environment = "production";
        auto db = state->db.lock();
        must(team_sync::write_item(*db, inventory, kRef, team_items::TeamItem::live(web1))
                 .has_value(),
             "web-1");
    }

    team_sync::TeamSession session() {
        auto client = SyncClient::make(fake.origin(), "tok-a");
        must(client.has_value(), "client");
        return team_sync::TeamSession{kUser, pair, std::move(*client), state->db};
    }

    // One command through the dispatcher, waited for; its reply's value.
    json call(const std::string& name, json args) {
        test::Sent sent;
        (*dispatcher)(test::make_call(name, std::move(args), sent));
        auto outcome = sent.wait(std::chrono::seconds(120));
        if (outcome && !outcome->ok) fmt::print(stderr, "{}: {}\n", name, outcome->json);
        must(outcome && outcome->ok, name.c_str());
        return json::parse(outcome->json);
    }

    // Runs `f` once with its statements traced and its requests recorded.
    Capture capture(const std::string& name, const std::function<void()>& f) {
        return bench::team::capture(state->db, fake, ca, dir.path(), name, f);
    }
    double replay_curl(const Capture& c) { return bench::team::replay_curl(c); }
    double replay_sqlite3(const Capture& c) { return bench::team::replay_sqlite3(c, dir.path()); }
};

GrantWorld& world() {
    static GrantWorld w;
    return w;
}

json grant_input() {
    return {{"org_id", kAcme},
            {"user_id", kMember},
            {"server_ref", GrantWorld::kRef},
            {"linux_level", "user"},
            {"account_mode", "created"},
            {"linux_username", "klv-bea"},
            {"capabilities", {"terminal", "files"}}};
}

// The member announced no key, so the save registers the grant and does no work.
void BM_GrantSaveBesideCurlAndSqlite3(benchmark::State& st) {
    auto& w = world();
    const auto save = [&w] {
        auto saved = w.call("access_grant_save", {{"input", grant_input()}});
        must(saved["work"].is_null(), "the save did work");
    };
    save();  // the access vault is made by the first save: the measured ones find it
    const auto capture = w.capture("grant_save", save);
    for (auto _ : st) {
        std::vector<double> ours, curl, sql, sum;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            save();
            ours.push_back(bench::ms_since(start));
            curl.push_back(w.replay_curl(capture));
            sql.push_back(w.replay_sqlite3(capture));
            sum.push_back(curl.back() + sql.back());
        }
        st.counters["ours_ms"] = bench::median(ours);
        st.counters["curl_ms"] = bench::median(curl);
        st.counters["sqlite3_ms"] = bench::median(sql);
        st.counters["ratio"] = bench::median(ours) / bench::median(sum);
    }
}
BENCHMARK(BM_GrantSaveBesideCurlAndSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 50 members with a grant each and four requests each, every reason in the member's access vault
// on this device.
void seed_requests(GrantWorld& w) {
    static bool seeded = false;
    if (seeded) return;
    seeded = true;
    for (int m = 0; m < 50; ++m) {
        const auto user = member_id(m);
        const auto token = fmt::format("tok-m{}", m);
        w.fake.add_account({user, fmt::format("m{}@example.com", m), {{token, "dev-" + token}}});
        w.fake.set_member(kAcme, user, fmt::format("m{}@example.com", m), "member");
        const auto grant = numbered_id(0x6a6a6a6a, m);
        w.fake.add_grant(kAcme, {{"id", grant},
                                 {"user_id", user},
                                 {"server_ref", GrantWorld::kRef},
                                 {"linux_level", "user"},
                                 {"account_mode", "existing"},
                                 {"capabilities", json::array()},
                                 {"jit", true}});
        const auto vault = numbered_id(0x7c7c7c7c, m);
        {
            auto db = w.state->db.lock();
            team_store::TeamVault v;
            v.vault_id = vault;
            v.org_id = kAcme;
            v.purpose = "access";
            v.subject_user_id = user;
            v.role = "writer";
            v.key_epoch = 1;
            must(team_store::upsert_vault(*db, v).has_value(), "vault");
        }
        auto client = SyncClient::make(w.fake.origin(), token);
        must(client.has_value(), "member client");
        for (int k = 0; k < 4; ++k) {
            const auto id = numbered_id(0x8d8d8d8d, m * 4 + k);
            must(client
                     ->org_request("POST", std::string("/v1/orgs/") + kAcme + "/access/requests",
                                   json{{"duration_minutes", 30}, {"grant_id", grant}, {"id", id}})
                     .has_value(),
                 "request");
            auto db = w.state->db.lock();
            must(team_sync::write_item(
                     *db, vault, id,
                     team_items::TeamItem::live(team_items::AccessRequestData{
                         grant,
                         fmt::format("hotfix {} of member {}: deploy the patched build", k, m), 30,
                         "2026-12-28T20:00:00Z"}))
                     .has_value(),
                 "request item");
        }
    }
}

void BM_RequestsListBesideCurlAndSqlite3(benchmark::State& st) {
    auto& w = world();
    seed_requests(w);
    const auto list = [&w] {
        auto listed = commands::access::access_requests_list(*w.state, kAcme);
        must(listed.has_value() && listed->size() == 200, "list");
        return std::move(*listed);
    };
    // What any reader of the list holds at least: the service's reply fetched and parsed, on a
    // client of its own (the fake's own allocations for the reply count in both).
    auto client = SyncClient::make(w.fake.origin(), "tok-a");
    must(client.has_value(), "client");
    const auto fetch = [&] {
        auto reply = client->org_request(
            "GET", std::string("/v1/orgs/") + kAcme + "/access/requests", std::nullopt);
        must(reply.has_value() && (*reply)["requests"].size() == 200, "fetch");
    };
    fetch();
    const auto capture = w.capture("requests_list", [&] { (void)list(); });
    for (auto _ : st) {
        std::vector<double> ours, curl, sql, sum, growth, fetched, service;
        std::size_t reply = 0;
        for (int r = 0; r < kRounds; ++r) {
            {
                bench::PeakWatch watch;
                fetch();
                fetched.push_back(static_cast<double>(watch.growth()));
            }
            auto start = Clock::now();
            json got;
            {
                bench::PeakWatch watch;
                got = list();
                growth.push_back(static_cast<double>(watch.growth()));
            }
            reply = got.dump().size();
            ours.push_back(bench::ms_since(start));
            {
                // curl is another process: what grows here is the in-process service's answer.
                bench::PeakWatch watch;
                curl.push_back(w.replay_curl(capture));
                service.push_back(static_cast<double>(watch.growth()));
            }
            sql.push_back(w.replay_sqlite3(capture));
            sum.push_back(curl.back() + sql.back());
        }
        st.counters["ours_ms"] = bench::median(ours);
        st.counters["curl_ms"] = bench::median(curl);
        st.counters["sqlite3_ms"] = bench::median(sql);
        st.counters["ratio"] = bench::median(ours) / bench::median(sum);
        st.counters["service_growth_x_reply"] = bench::median(service) / static_cast<double>(reply);
        st.counters["reply_bytes"] = static_cast<double>(reply);
        st.counters["heap_growth_x_reply"] = bench::median(growth) / static_cast<double>(reply);
        st.counters["fetch_growth_x_reply"] = bench::median(fetched) / static_cast<double>(reply);
    }
}
BENCHMARK(BM_RequestsListBesideCurlAndSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A namespace server whose account files hold root and 499 ordinary accounts more.
void BM_ServerAccountsBesideSsh(benchmark::State& st) {
    if (auto why = test::Sshd::test_accounts_unavailable()) {
        st.SkipWithError(why->c_str());
        return;
    }
    auto& w = world();
    test::SshdOptions options;
    options.private_system = true;
    options.namespace_setup =
        "for i in $(seq 3000 3498); do echo \"klv$i:x:$i:$i::/nonexistent:/usr/sbin/nologin\"; "
        "done >> /etc/passwd";
    test::Sshd sshd(options);
    test::write_file(w.known_hosts,
                     "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                         test::read_file(sshd.dir() / "hostkey.pub"),
                     0600);
    models::ServerInput in;
    in.name = "ns-accounts";
    in.host = sshd.host();
    in.port = sshd.port();
    in.username = sshd.user();
    in.protocols = {"ssh"};
    in.auth_type = "key";
    in.private_key_path = sshd.user_key().string();
    std::string server;
    {
        auto db = w.state->db.lock();
        auto id = database::upsert_server(*db, in);
        must(id.has_value(), "server");
        server = *id;
    }
    const team_access::SshRunner runner;
    const auto ours = [&] {
        auto listed = commands::access::access_server_accounts(*w.state, server, runner);
        must(listed.has_value(), "accounts");
        return listed->size();
    };
    auto args = sshd.ssh_args();
    args.insert(args.end(), {"-o", "BatchMode=yes", "-T", sshd.destination(), "/bin/sh -s"});
    const std::string wrapped = server_access::wrap({"accounts"}, false);
    const auto theirs = [&] {
        auto r = test::run_process(args, {.stdin_data = wrapped});
        if (r.exit_code != 0 || r.out.find("KLV_OK account=klv3400") == std::string::npos)
            fmt::print(stderr, "ssh: exit {} {} | {}\n", r.exit_code, r.err.substr(0, 500),
                       r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0));
        must(r.exit_code == 0 && r.out.find("KLV_OK account=klv3400") != std::string::npos, "ssh");
    };
    const auto listed = ours();
    for (auto _ : st) {
        std::vector<double> a, b, diff;
        for (int r = 0; r < kRounds * 2; ++r) {
            auto start = Clock::now();
            ours();
            a.push_back(bench::ms_since(start));
            start = Clock::now();
            theirs();
            b.push_back(bench::ms_since(start));
            diff.push_back(a.back() - b.back());
        }
        st.counters["accounts"] = static_cast<double>(listed);
        st.counters["ours_ms"] = bench::median(a);
        st.counters["ssh_ms"] = bench::median(b);
        st.counters["ratio"] = bench::median(a) / bench::median(b);
        st.counters["added_ms"] = bench::median(diff);
    }
}
BENCHMARK(BM_ServerAccountsBesideSsh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

models::ServerInput profile(int i, const std::string& prefix) {
    models::ServerInput in;
    in.name = fmt::format("{}-{:03d}", prefix, i);
    in.host = fmt::format("{}-{:03d}.internal", prefix, i);
    in.port = 22;
    in.username = "admin";
    in.protocols = {"ssh"};
    in.auth_type = "key";
    in.environment = "production";
    return in;
}

// Profiles, and for `orgs` each one's entry in those organisations' inventory vaults with its link.
std::vector<std::string> add_profiles(GrantWorld& w, const std::string& prefix, int n,
                                      const std::vector<std::string>& inventories,
                                      const std::vector<std::string>& orgs) {
    static unsigned sets = 0;
    const unsigned set = ++sets;
    std::vector<std::string> ids;
    auto db = w.state->db.lock();
    must(db->exec("BEGIN").has_value(), "begin");
    for (int i = 0; i < n; ++i) {
        auto id = database::upsert_server(*db, profile(i, prefix));
        must(id.has_value(), "profile");
        ids.push_back(*id);
        auto stored = database::get_server(*db, *id);
        must(stored.has_value(), "stored");
        for (std::size_t o = 0; o < orgs.size(); ++o) {
            const auto ref_of = numbered_id(0x9e000000 + (set << 8) + static_cast<unsigned>(o), i);
            must(team_sync::write_item(*db, inventories[o], ref_of,
                                       team_items::TeamItem::live(
                                           team_inventory::org_server_from(*stored, {kHostKey})))
                     .has_value(),
                 "entry");
            must(team_store::link_inventory(*db, orgs[o], ref_of, *id).has_value(), "link");
        }
    }
    must(db->exec("COMMIT").has_value(), "commit");
    return ids;
}

void BM_LinkedSaveBesideUnlinked(benchmark::State& st) {
    auto& w = world();
    const std::vector<std::string> orgs = {kAcme, kBeta, kGamma};
    std::vector<std::string> inventories = {w.inventory};
    for (const char* org : {kBeta, kGamma}) {
        auto s = w.session();
        auto vault = team_sync::create_vault(s, org, "inventory", std::nullopt);
        must(vault.has_value(), "inventory vault");
        inventories.push_back(*vault);
    }
    // Entry references differ per organisation and per profile set.
    const auto linked_one = add_profiles(w, "linked", 1, inventories, orgs);
    const auto unlinked_one = add_profiles(w, "plain", 1, {}, {});
    const auto linked_many = add_profiles(w, "bulk-linked", 200, {inventories[0]}, {kAcme});
    const auto unlinked_many = add_profiles(w, "bulk-plain", 200, {}, {});
    int edit = 0;
    sync_worker::Worker worker;  // what the desktop's saves nudge
    const auto save = [&](const std::string& id, const std::string& prefix) {
        auto in = profile(0, prefix);
        in.id = id;
        in.tags = {fmt::format("edit-{}", ++edit)};
        auto [event, saved] =
            commands::servers::save_server(w.state->db, &worker, in, std::nullopt);
        must(saved.has_value(), "save");
    };
    const auto bulk = [&](const std::vector<std::string>& ids) {
        commands::servers::bulk_edit::BulkEdit change;
        change.add_tags = {fmt::format("bulk-{}", ++edit)};
        auto counts = commands::servers::bulk_edit::run(w.state->db, &worker, ids, change);
        must(counts.has_value() && counts->updated == ids.size(), "bulk edit");
    };
    const auto entries_follow = [&] {
        auto db = w.state->db.lock();
        auto items =
            team_sync::live_items(*db, inventories[2], team_items::TeamItemKind::OrgServer);
        must(items.has_value() && items->size() == 1, "entries");
        const auto* s = items->front().second.get<team_items::OrgServerData>();
        return s ? s->tags : std::vector<std::string>{};
    };
    for (auto _ : st) {
        std::vector<double> linked, plain, added, bulk_linked, bulk_plain;
        for (int r = 0; r < kRounds * 2; ++r) {
            auto start = Clock::now();
            save(linked_one[0], "linked");
            linked.push_back(bench::ms_since(start));
            start = Clock::now();
            save(unlinked_one[0], "plain");
            plain.push_back(bench::ms_since(start));
            added.push_back(linked.back() - plain.back());
        }
        must(entries_follow() == std::vector<std::string>{fmt::format("edit-{}", edit - 1)},
             "the third organisation's entry did not follow");
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            bulk(linked_many);
            bulk_linked.push_back(bench::ms_since(start));
            start = Clock::now();
            bulk(unlinked_many);
            bulk_plain.push_back(bench::ms_since(start));
        }
        st.counters["save_linked_ms"] = bench::median(linked);
        st.counters["save_unlinked_ms"] = bench::median(plain);
        st.counters["save_ratio"] = bench::median(linked) / bench::median(plain);
        st.counters["save_added_ms"] = bench::median(added);
        st.counters["bulk_linked_ms"] = bench::median(bulk_linked);
        st.counters["bulk_unlinked_ms"] = bench::median(bulk_plain);
        st.counters["bulk_ratio"] = bench::median(bulk_linked) / bench::median(bulk_plain);
    }
}
BENCHMARK(BM_LinkedSaveBesideUnlinked)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
