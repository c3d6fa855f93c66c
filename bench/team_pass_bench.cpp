// The member access pass and the shared notes against the fake account service on loopback TLS
// and real database files, each beside the programs that do the same work, in interleaved rounds
// (medians reported):
// - the steady pass of an administrator's device of an organisation of 50 members with 10 grants
//   each (500 inventory entries linked to local profiles, 100 with a note, 50 access vaults), and
//   of a member's device holding 500 granted servers, each beside curl replaying the pass's
//   requests in one process (keep-alive, same CA and bearer) plus the sqlite3 program replaying
//   its statements (sqlite3_trace_v2) on a copy of the file; target at most 1.3x the sum;
// - the longest database-lock hold per step of the administrator's pass (the team syncs seen by
//   a prober waiting for the lock, the copy, relay and granted-row steps timed under the lock
//   they take; the member's granted-row step too, and its check of the shared host keys after
//   it without the lock; no step holds it above 50 ms), and servers_list every 50 ms during the
//   pass beside the same calls on the idle application: 99th percentile at most 1.5x;
// - the heap's peak above its level before a steady pass, at most 16 MiB (the in-process service's
//   answers count in the same heap), and what a third pass keeps over the second, at most 1 MiB;
// - team_note_save through the dispatcher followed by the team sync that uploads the note, beside
//   curl posting the same batch body (and beside curl replaying all of that sync's requests);
//   target at most 1.3x; team_note_get beside the sqlite3 program reading the same item row with
//   -json, at most 1.0x plus 2 ms.
// Registered after team_bench.cpp's and team_grants_bench.cpp's: this world's service and keyring
// take over once those are done.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "inventory/commands/server_commands.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/meta.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/sync_store.hpp"
#include "team/access/inventory.hpp"
#include "team/access/keygen.hpp"
#include "team/access/materialize.hpp"
#include "team/access/pass.hpp"
#include "team/access/work.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/records.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/links.hpp"
#include "team/store/pins.hpp"
#include "team/sync/items.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"
#include "team_world.hpp"

#define KLV_LIVE_HEAP_WATCH_ONLY  // team_bench.cpp defines the counting operators
#include "live_heap.hpp"

namespace {

namespace fs = std::filesystem;
using namespace klv;
using bench::team::must;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "a1000000-0000-4000-8000-000000000001";
constexpr const char* kOwner = "a2000000-0000-4000-8000-000000000002";  // the member's grantor
constexpr const char* kMember = "b1000000-0000-4000-8000-000000000001";
constexpr const char* kAcme = "c1000000-0000-4000-8000-000000000001";
constexpr const char* kBeta = "c2000000-0000-4000-8000-000000000002";
constexpr const char* kHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0a2x2YmVuY2hob3N0a2V5MDAwMDAwMDAwMDAw";
constexpr int kMembers = 50;
constexpr int kGrantsEach = 10;
constexpr int kServers = kMembers * kGrantsEach;
constexpr int kNoted = 100;
constexpr int kRounds = 7;
// servers_list calls 50 ms apart fall about three to a pass: enough passes for a 99th percentile.
constexpr int kListRounds = 30;

std::string acme_member(int m) {
    return fmt::format("b2{:06x}-0000-4000-8000-000000000000", m);
}
std::string ref_of(unsigned org, int s) {
    return fmt::format("{:08x}-1111-4222-8333-{:012x}", org, s);
}
std::string grant_of(unsigned org, int s) {
    return fmt::format("{:08x}-6666-4777-8888-{:012x}", org, s);
}

struct OkRunner final : team_access::ScriptRunner {
    mutable std::atomic<int> runs{0};
    Result<models::CommandOutput> run(const models::Server&, std::string_view) const override {
        ++runs;
        return models::CommandOutput{"KLV_OK\n", "", 0, true};
    }
};

// One device: its own database file, account key pair, session and dispatcher.
struct Device {
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::open_app_state(dir);
    vault_crypto::keys::AccountKeyPair pair = bench::team::new_pair();
    std::optional<team_sync::TeamSession> session;
    fs::path keys = dir.path() / "keys";
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::unique_ptr<dispatch::Dispatcher> dispatcher;

    // Signed in as `user` with `token`: the account document and the sync binding the
    // commands read, and a session on the service.
    void sign_in(test::FakeAccountService& fake, const char* user, const std::string& email,
                 const std::string& token) {
        test::set_locked(*state, false);
        registry.manage(state);
        dispatch::CommandTable table;
        team_commands::register_commands(table);
        commands::servers::register_commands(table);
        dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(table), registry, &runtime);
        auto db = state->db.lock();
        auto device = account::device_id(*db);
        must(device.has_value(), "device id");
        fake.add_account({user, email, {{token, *device}}});
        fake.publish_account_key(user, bench::team::b64(pair.public_key));
        test::FakeAccount account{user, email, {}};
        must(database::commercial_value_set(
                 *db, account::kDocumentKey,
                 fake.sign_document(fake.document_claims(account, *device)))
                 .has_value(),
             "document");
        must(sync_store::bind(
                 *db, {user, fmt::format("personal-{}", user), 1, bench::team::b64(pair.public_key),
                       std::vector<std::uint8_t>(72, 7)})
                 .has_value(),
             "bind");
        auto client = SyncClient::make(fake.origin(), token);
        must(client.has_value(), "client");
        session.emplace(team_sync::TeamSession{user, pair, std::move(*client), state->db});
    }

    // One command through the dispatcher, waited for: its reply, none when it failed.
    std::optional<json> call(const std::string& name, json args) {
        test::Sent sent;
        (*dispatcher)(test::make_call(name, std::move(args), sent));
        auto outcome = sent.wait(std::chrono::seconds(120));
        if (outcome && !outcome->ok) fmt::print(stderr, "{}: {}\n", name, outcome->json);
        if (!outcome || !outcome->ok) return std::nullopt;
        return json::parse(outcome->json);
    }
};

struct PassWorld {
    vault::platform::ScopedMemoryKeyring keyring;
    test::FakeAccountService fake;
    std::unique_ptr<test::FakeAccountService::Use> use = fake.use();
    test::TempDir dir;
    fs::path ca = dir.path() / "ca.pem";
    fs::path known_hosts = dir.path() / "known_hosts";
    Device admin, owner, member;
    team_access::SshKeygen keygen;
    OkRunner runner;
    std::string member_access;  // the member's access vault in Beta

    PassWorld() {
        bench::team::clear_proxies();
        std::ofstream(ca) << fake.ca().ca_pem();
        test::write_file(known_hosts, "", 0600);
        host_identity::testing::forget_path();
        must(host_identity::init(known_hosts).has_value(), "known hosts");
        fake.enable_sync();
        fake.add_org(kAcme, "Acme");
        fake.add_org(kBeta, "Beta");
        fake.enable_team_vaults();
        fake.enable_server_access();
        admin.sign_in(fake, kAdmin, "admin@example.com", "tok-admin");
        owner.sign_in(fake, kOwner, "owner@example.com", "tok-owner");
        member.sign_in(fake, kMember, "member@example.com", "tok-member");
        fake.set_member(kAcme, kAdmin, "admin@example.com", "owner");
        fake.set_member(kBeta, kOwner, "owner@example.com", "owner");
        fake.set_member(kBeta, kMember, "member@example.com", "member");
        std::vector<std::string> members;
        for (int m = 0; m < kMembers; ++m) {
            members.push_back(acme_member(m));
            const auto email = fmt::format("m{}@example.com", m);
            fake.add_account({members.back(), email, {{fmt::format("tok-m{}", m), "dev"}}});
            const auto key = bench::team::b64(bench::team::new_pair().public_key);
            fake.publish_account_key(members.back(), key);
            fake.set_member(kAcme, members.back(), email, "member");
            verify(admin, members.back(), key);
        }
        // Vault keys go only to and from people verified on the device: Beta's owner seals to
        // the member, who opens what the owner sealed.
        verify(owner, kMember, bench::team::b64(member.pair.public_key));
        verify(member, kOwner, bench::team::b64(owner.pair.public_key));
        // Acme: member m holds servers m*10 .. m*10+9; the first 100 carry a note.
        grant(admin, kAcme, 0xacacacac, members, true);
        // Beta: one member holds all 500.
        member_access =
            grant(owner, kBeta, 0xbebebebe, std::vector<std::string>(kMembers, kMember), false);
    }

    // The key of `user`, pinned on `d` and verified there, as its user's Verify does.
    static void verify(Device& d, const std::string& user, const std::string& key) {
        auto db = d.state->db.lock();
        must(team_store::trust_key(*db, user, key).has_value(), "the key pinned");
        must(team_store::verify_pin(*db, user, key).has_value(), "the key verified");
    }

    // The organisation's inventory of 500 entries, each granted to `subjects[s / 10]`, with
    // access vaults, grant items on both sides and the service's provisioned grants; `linked`
    // gives the grantor's device a local profile for each entry. The last access vault's id.
    std::string grant(Device& d, const char* org, unsigned prefix,
                      const std::vector<std::string>& subjects, bool linked) {
        auto inventory = team_sync::create_vault(*d.session, org, "inventory", std::nullopt);
        must(inventory.has_value(), "inventory vault");
        std::map<std::string, std::string> access;
        for (const auto& user : subjects)
            if (!access.contains(user)) {
                auto v = team_sync::create_vault(*d.session, org, "access", user);
                must(v.has_value(), "access vault");
                access[user] = *v;
            }
        auto db = d.state->db.lock();
        must(db->exec("BEGIN").has_value(), "begin");
        const std::string empty = team_notes::text_hash("");
        for (int s = 0; s < kServers; ++s) {
            const auto& user = subjects[s / kGrantsEach];
            models::ServerInput in;
            in.name = fmt::format("{}-web-{:03d}", org, s);
            in.host = fmt::format("web-{:03d}.{:08x}.internal", s, prefix);
            in.port = 22;
            in.username = "admin";
            in.protocols = {"ssh"};
            in.auth_type = "agent";
            in.environment = "production";
            in.tags = {"web", "bench"};
            team_items::OrgServerData entry;
            entry.name = in.name;
            entry.host = in.host;
            entry.port = 22;
            entry.username = "admin";
            entry.protocols = {"ssh"};
            entry.tags = in.tags;
            entry.environment = "production";
            entry.host_keys = {kHostKey};
            const auto ref = ref_of(prefix, s);
            must(team_sync::write_item(*db, *inventory, ref, team_items::TeamItem::live(entry))
                     .has_value(),
                 "entry");
            if (linked) {
                auto id = database::upsert_server(*db, in);
                must(id.has_value(), "profile");
                must(team_store::link_inventory(*db, org, ref, *id).has_value(), "link");
            }
            const team_items::AccessGrantData g{grant_of(prefix, s),
                                                ref,
                                                fmt::format("klv-u{}", s / kGrantsEach),
                                                server_access::AccountMode::created,
                                                server_access::LinuxLevel::user,
                                                false};
            must(team_sync::write_item(*db, *inventory, g.grant_id, team_items::TeamItem::live(g))
                     .has_value(),
                 "inventory grant");
            must(team_sync::write_item(*db, access[user], g.grant_id, team_items::TeamItem::live(g))
                     .has_value(),
                 "access grant");
            if (linked && s < kNoted) {
                const auto text = fmt::format("Disk {}% on /var; rotate the logs weekly.", s);
                must(team_sync::write_item(
                         *db, *inventory, team_notes::note_item_id(ref),
                         team_items::TeamItem::live(team_items::ServerNoteData{
                             ref, text, "admin@example.com", "2026-12-28T18:00:00Z",
                             team_notes::text_hash(text), empty}))
                         .has_value(),
                     "note");
            }
            fake.add_grant(org, {{"id", g.grant_id},
                                 {"user_id", user},
                                 {"server_ref", ref},
                                 {"linux_level", "user"},
                                 {"account_mode", "created"},
                                 {"capabilities", {"terminal", "files"}},
                                 {"status", "provisioned"}});
        }
        must(db->exec("COMMIT").has_value(), "commit");
        return access[subjects.back()];
    }

    team_access::TeamPassSummary pass(Device& d) {
        fake.clear_requests();
        auto got = team_access::team_pass(*d.session, d.keys, keygen, runner);
        if (!got) fmt::print(stderr, "team pass: {}\n", got.error().text());
        must(got.has_value(), "team pass");
        return std::move(*got);
    }

    static bool steady(const team_access::TeamPassSummary& s) {
        return s.pulled == 0 && s.pushed == 0 && s.sealed == 0 && !s.access_changed &&
               s.work.empty() && s.errors.empty();
    }

    // Passes of the three devices until the administrator's and the member's change nothing.
    void settle() {
        static bool settled = false;
        if (settled) return;
        for (int round = 0; round < 8; ++round) {
            const bool a = steady(pass(admin));
            (void)pass(owner);
            const auto m = pass(member);
            if (a && steady(m) && m.managed_servers == kServers) {
                settled = true;
                return;
            }
        }
        must(false, "the passes did not settle");
    }
};

PassWorld& world() {
    static PassWorld w;
    return w;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// A thread that keeps taking the database lock and notes its longest wait, which (to its 0.2 ms
// pause) is the longest hold by anyone else while it ran.
class LockProber {
  public:
    explicit LockProber(SharedDatabase& db)
        : thread_([this, &db] {
              while (!done_) {
                  const auto start = Clock::now();
                  { auto held = db.lock(); }
                  longest_ = std::max(longest_, bench::ms_since(start));
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~LockProber() { (void)stop(); }
    // The longest wait in milliseconds.
    double stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

  private:
    std::atomic<bool> done_{false};
    double longest_ = 0;  // the prober's own; read after the join
    std::thread thread_;
};

// servers_list on `d` every 50 ms until `done`: each call's milliseconds.
std::vector<double> list_every_50ms(Device& d, const std::atomic<bool>& done) {
    std::vector<double> out;
    auto next = Clock::now();
    while (!done) {
        const auto start = Clock::now();
        must(d.call("servers_list", json::object()).has_value(), "servers_list");
        out.push_back(bench::ms_since(start));
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
    }
    return out;
}

void BM_TeamPassBesideCurlAndSqlite3(benchmark::State& st) {
    auto& w = world();
    w.settle();
    const int runs_before = w.runner.runs;
    const auto admin_capture = bench::team::capture(w.admin.state->db, w.fake, w.ca, w.dir.path(),
                                                    "admin_pass", [&] { (void)w.pass(w.admin); });
    const auto member_capture =
        bench::team::capture(w.member.state->db, w.fake, w.ca, w.dir.path(), "member_pass",
                             [&] { (void)w.pass(w.member); });
    // One connection for curl's replay, as the pass keeps one.
    const auto connections = [&](const std::function<void()>& f) {
        w.fake.clear_requests();
        f();
        std::set<int> ports;
        for (const auto& r : w.fake.requests())
            ports.insert(r.client_port);
        return static_cast<double>(ports.size());
    };
    st.counters["admin_pass_connections"] = connections([&] { (void)w.pass(w.admin); });
    st.counters["admin_curl_connections"] =
        connections([&] { (void)bench::team::replay_curl(admin_capture); });
    for (auto _ : st) {
        std::vector<double> admin, admin_curl, admin_sql, admin_sum;
        std::vector<double> member, member_curl, member_sql, member_sum;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            must(PassWorld::steady(w.pass(w.admin)), "a steady administrator's pass");
            admin.push_back(bench::ms_since(start));
            admin_curl.push_back(bench::team::replay_curl(admin_capture));
            admin_sql.push_back(bench::team::replay_sqlite3(admin_capture, w.dir.path()));
            admin_sum.push_back(admin_curl.back() + admin_sql.back());
            start = Clock::now();
            const auto m = w.pass(w.member);
            member.push_back(bench::ms_since(start));
            must(PassWorld::steady(m) && m.managed_servers == kServers, "a steady member's pass");
            member_curl.push_back(bench::team::replay_curl(member_capture));
            member_sql.push_back(bench::team::replay_sqlite3(member_capture, w.dir.path()));
            member_sum.push_back(member_curl.back() + member_sql.back());
        }
        must(w.runner.runs == runs_before, "a steady pass ran the access script");
        st.counters["admin_ms"] = bench::median(admin);
        st.counters["admin_curl_ms"] = bench::median(admin_curl);
        st.counters["admin_sqlite3_ms"] = bench::median(admin_sql);
        st.counters["admin_ratio"] = bench::median(admin) / bench::median(admin_sum);
        st.counters["admin_requests"] = static_cast<double>(admin_capture.requests);
        st.counters["admin_statements"] = static_cast<double>(admin_capture.statements);
        st.counters["member_ms"] = bench::median(member);
        st.counters["member_curl_ms"] = bench::median(member_curl);
        st.counters["member_sqlite3_ms"] = bench::median(member_sql);
        st.counters["member_ratio"] = bench::median(member) / bench::median(member_sum);
        st.counters["member_requests"] = static_cast<double>(member_capture.requests);
        st.counters["member_statements"] = static_cast<double>(member_capture.statements);
    }
}
BENCHMARK(BM_TeamPassBesideCurlAndSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The granted rows' step of `user` in `org` as the pass takes it: the items decoded ahead on a
// reading connection, then the run under the database lock, whose milliseconds go to `held`.
Result<team_access::MaterializeResult> held_materialize(Device& d, const char* user,
                                                        const char* org, const char* name,
                                                        std::vector<double>& held) {
    auto ahead = [&] {
        auto reader = d.state->db.read();
        return team_access::decode_ahead(*reader, user);
    }();
    must(ahead.has_value(), "the items decoded ahead");
    auto db = d.state->db.lock();
    const auto start = Clock::now();
    auto done = team_access::materialize(*db, user, {{org, name}}, std::move(*ahead));
    held.push_back(bench::ms_since(start));
    return done;
}

// The administrator's steady pass with a prober on the lock and servers_list every 50 ms; then
// its steps one by one, each timed under the lock it takes as the pass does.
void BM_TeamPassLockAndServersList(benchmark::State& st) {
    auto& w = world();
    w.settle();
    auto& d = w.admin;
    auto& s = *d.session;
    for (auto _ : st) {
        std::vector<double> idle, busy, waits, passes;
        for (int r = 0; r < kListRounds; ++r) {
            // Idle: the same calls for as long as a pass took (or 1 s before the first).
            {
                std::atomic<bool> done{false};
                std::thread caller([&] {
                    auto got = list_every_50ms(d, done);
                    idle.insert(idle.end(), got.begin(), got.end());
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(
                    passes.empty() ? 1000 : static_cast<int>(bench::median(passes)) + 50));
                done = true;
                caller.join();
            }
            std::atomic<bool> done{false};
            LockProber prober(d.state->db);
            std::vector<double> during;
            std::thread caller([&] { during = list_every_50ms(d, done); });
            const auto start = Clock::now();
            must(PassWorld::steady(w.pass(d)), "a steady administrator's pass");
            passes.push_back(bench::ms_since(start));
            done = true;
            waits.push_back(prober.stop());
            caller.join();
            busy.insert(busy.end(), during.begin(), during.end());
        }
        st.counters["pass_ms"] = bench::median(passes);
        st.counters["lock_wait_max_ms"] = bench::median(waits);
        st.counters["servers_list_idle_p99_ms"] = percentile(idle, 0.99);
        st.counters["servers_list_busy_p99_ms"] = percentile(busy, 0.99);
        st.counters["servers_list_p99_ratio"] = percentile(busy, 0.99) / percentile(idle, 0.99);
        st.counters["servers_list_busy_calls"] = static_cast<double>(busy.size());
        st.counters["servers_list_busy_max_ms"] = percentile(busy, 1.0);

        // The steps. The team sync's longest hold, seen by the prober, is one transaction of it.
        auto memberships = team_sync::memberships(s.client);
        must(memberships.has_value(), "memberships");
        std::vector<double> sync_waits, copies, relay, rows;
        for (int r = 0; r < kRounds; ++r) {
            LockProber prober(d.state->db);
            must(team_sync::sync_teams(s, *memberships).has_value(), "team sync");
            sync_waits.push_back(prober.stop());
            auto held = team_access::service_grants(s, kAcme);
            must(held.has_value(), "service grants");
            {
                auto db = d.state->db.lock();
                auto start = Clock::now();
                auto written = team_inventory::reconcile_access_copies(*db, kAcme, *held);
                copies.push_back(bench::ms_since(start));
                must(written.has_value() && *written == 0, "copies steady");
            }
            {
                auto db = d.state->db.lock();
                auto start = Clock::now();
                auto written = team_notes::relay(*db, kAcme, std::chrono::system_clock::now());
                relay.push_back(bench::ms_since(start));
                must(written.has_value() && *written == 0, "relay steady");
            }
            {
                auto done = held_materialize(d, kAdmin, kAcme, "Acme", rows);
                must(done.has_value(), "materialize");
                team_access::trust_shared_host_keys(done->host_keys);
            }
        }
        // The member's pass: its longest wait, its granted rows' step under the lock, and the
        // shared host keys' check of known_hosts after it, as the pass makes it without the lock.
        std::vector<double> member_waits, member_rows, member_bare_rows, member_trust;
        for (int r = 0; r < kRounds; ++r) {
            LockProber prober(w.member.state->db);
            must(PassWorld::steady(w.pass(w.member)), "a steady member's pass");
            member_waits.push_back(prober.stop());
            auto done = held_materialize(w.member, kMember, kBeta, "Beta", member_rows);
            must(done.has_value() && done->managed == kServers, "the member's granted rows");
            const auto trust = Clock::now();
            team_access::trust_shared_host_keys(done->host_keys);
            member_trust.push_back(bench::ms_since(trust));
            // The same step with no check of known_hosts after it.
            done = held_materialize(w.member, kMember, kBeta, "Beta", member_bare_rows);
            must(done.has_value() && done->managed == kServers, "the member's granted rows");
        }
        st.counters["member_hold_materialize_without_keys_ms"] = bench::median(member_bare_rows);
        st.counters["member_lock_wait_max_ms"] = bench::median(member_waits);
        st.counters["member_hold_materialize_ms"] = bench::median(member_rows);
        st.counters["member_trust_host_keys_unlocked_ms"] = bench::median(member_trust);
        st.counters["hold_sync_ms"] = bench::median(sync_waits);
        st.counters["hold_copies_ms"] = bench::median(copies);
        st.counters["hold_relay_ms"] = bench::median(relay);
        st.counters["hold_materialize_ms"] = bench::median(rows);
    }
}
BENCHMARK(BM_TeamPassLockAndServersList)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The heap's peak above its level before each steady pass, and what the third pass keeps over
// the second (the live heap after each).
void BM_TeamPassHeap(benchmark::State& st) {
    auto& w = world();
    w.settle();
    for (auto _ : st) {
        for (auto [d, name] : {std::pair{&w.admin, "admin"}, std::pair{&w.member, "member"}}) {
            std::vector<double> peaks;
            std::vector<long long> after;
            for (int r = 0; r < 3; ++r) {
                bench::PeakWatch watch;
                must(PassWorld::steady(w.pass(*d)), "a steady pass");
                peaks.push_back(static_cast<double>(watch.growth()) / (1 << 20));
                after.push_back(bench::g_live.load());
            }
            st.counters[fmt::format("{}_peak_growth_mib", name)] =
                *std::max_element(peaks.begin(), peaks.end());
            st.counters[fmt::format("{}_third_over_second_mib", name)] =
                static_cast<double>(after[2] - after[1]) / (1 << 20);
        }
    }
}
BENCHMARK(BM_TeamPassHeap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The batch the sync sent, for curl to post again.
fs::path batch_config(PassWorld& w, const std::string& name) {
    const auto path = w.dir.path() / (name + ".curl");
    std::ofstream cfg(path);
    int n = 0;
    for (const auto& r : w.fake.requests()) {
        if (r.method != "POST" || !r.path.ends_with("/items/batch")) continue;
        const auto body = w.dir.path() / fmt::format("{}-{}.body", name, n++);
        std::ofstream(body, std::ios::binary) << r.body;
        cfg << "cacert = \"" << w.ca.string() << "\"\nsilent\noutput = \"/dev/null\"\n"
            << "url = \"" << w.fake.origin() << r.target << "\"\nrequest = \"POST\"\n";
        for (const auto& [header, value] : r.headers)
            if (header != "host" && header != "content-length")
                cfg << "header = \"" << header << ": " << value << "\"\n";
        cfg << "data-binary = \"@" << body.string() << "\"\n";
    }
    must(n == 1, "one batch");
    return path;
}

void BM_NoteRoundTripBesideCurl(benchmark::State& st) {
    auto& w = world();
    w.settle();
    auto& d = w.member;
    std::string server;
    {
        auto db = d.state->db.lock();
        // The granted row of Beta's first entry, whose note the sqlite3 program reads below.
        auto stmt = db->prepare("SELECT id FROM servers WHERE org_grant_id = ?1");
        must(stmt.has_value() && stmt->bind(1, grant_of(0xbebebebe, 0)).has_value(), "prepare");
        auto row = stmt->step();
        must(row.has_value() && *row, "a granted server");
        server = stmt->column_text(0);
    }
    auto memberships = team_sync::memberships(d.session->client);
    must(memberships.has_value(), "memberships");
    int edit = 0;
    const auto round_trip = [&] {
        must(d.call("team_note_save",
                    {{"serverId", server},
                     {"text", fmt::format("Edit {}: the disk on /var is at 91%.", ++edit)}})
                 .has_value(),
             "team_note_save");
        auto synced = team_sync::sync_teams(*d.session, *memberships);
        must(synced.has_value() && synced->pushed == 1, "the note's upload");
    };
    round_trip();
    bench::team::Capture whole;
    fs::path batch;
    whole = bench::team::capture(d.state->db, w.fake, w.ca, w.dir.path(), "note_sync", [&] {
        round_trip();
        batch = batch_config(w, "note_batch");
    });
    const auto curl = [](const fs::path& config) {
        const auto start = Clock::now();
        must(test::run_process({"/usr/bin/curl", "-K", config.string()}).exit_code == 0, "curl");
        return bench::ms_since(start);
    };
    // The note's row as sqlite3 reads it, and the same read through the dispatcher.
    const std::string item_row =
        fmt::format("SELECT * FROM team_vault_items WHERE vault_id = '{}' AND item_id = '{}'",
                    w.member_access, team_notes::note_item_id(ref_of(0xbebebebe, 0)));
    const auto db_file = d.dir.path() / "kelvantrim.db";
    for (auto _ : st) {
        std::vector<double> ours, batch_ms, sync_ms, get, sql, added;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            round_trip();
            ours.push_back(bench::ms_since(start));
            batch_ms.push_back(curl(batch));
            sync_ms.push_back(bench::team::replay_curl(whole));
            start = Clock::now();
            const auto note = d.call("team_note_get", {{"serverId", server}});
            get.push_back(bench::ms_since(start));
            must(note && note->is_object() &&
                     note->value("text", "") ==
                         fmt::format("Edit {}: the disk on /var is at 91%.", edit),
                 "team_note_get read the last edit");
            start = Clock::now();
            auto read = test::run_process(
                {"/usr/bin/sqlite3", "-json", "-readonly", db_file.string(), item_row});
            sql.push_back(bench::ms_since(start));
            must(read.exit_code == 0 && read.out.find("server_note") != std::string::npos,
                 "sqlite3 read the note's row");
            added.push_back(get.back() - sql.back());
        }
        st.counters["save_sync_ms"] = bench::median(ours);
        st.counters["curl_batch_ms"] = bench::median(batch_ms);
        st.counters["save_ratio"] = bench::median(ours) / bench::median(batch_ms);
        st.counters["curl_sync_ms"] = bench::median(sync_ms);
        st.counters["save_ratio_whole_sync"] = bench::median(ours) / bench::median(sync_ms);
        st.counters["sync_requests"] = static_cast<double>(whole.requests);
        st.counters["get_ms"] = bench::median(get);
        st.counters["sqlite3_ms"] = bench::median(sql);
        st.counters["get_ratio"] = bench::median(get) / bench::median(sql);
        st.counters["get_minus_sqlite3_ms"] = bench::median(added);
    }
}
BENCHMARK(BM_NoteRoundTripBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
