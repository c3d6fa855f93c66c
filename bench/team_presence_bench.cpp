// Presence against the fake account service on loopback TLS and a real database file, each beside
// the program that does the same work, in interleaved rounds (the medians are reported):
// - presence::publish for five organisations (32 of this device's tabs each; documents of 40
//   other members with two entries each), signatures checked, beside curl making the same five PUTs
//   on one connection with the same CA and bearer; target at most 1.2x;
// - team_presence_list over 500 shared servers beside the sqlite3 program running the shared
//   server lookup's statements with -json on the same file; at most 1.5x.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "measure.hpp"
#include "store/meta.hpp"
#include "support/fake_account_presence.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/client/sync_client.hpp"
#include "team/commands/collaboration.hpp"
#include "team/presence/publish.hpp"
#include "team/presence/state.hpp"
#include "team/store/links.hpp"
#include "team/store/vaults.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
constexpr int kRounds = 7;
constexpr int kOrgs = 5;
constexpr int kServersPerOrg = 100;
constexpr int kTabsPerOrg = 32;
// Forty other members with two entries each: with this device's 32 the document is about 28 KiB
// as an envelope, under the 32 KiB every signed envelope is held to (50 members would not fit).
constexpr int kMembers = 40;
constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";

std::string org_id(int o) {
    return fmt::format("{:08x}-1111-4222-8333-444444444444", o);
}
std::string ref_of(int o, int s) {
    return fmt::format("{:08x}-2222-4333-8444-{:012x}", o, s);
}
std::string server_of(int o, int s) {
    return fmt::format("srv-{}-{:03}", o, s);
}

struct World {
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::open_app_state(dir);
    test::FakeAccountService fake;
    // The trust roots, and the fake as the account service whose signatures count.
    std::unique_ptr<test::FakeAccountService::Use> use = fake.use();
    test::FakePresence presence{fake};
    std::filesystem::path ca = dir.path() / "ca.pem";
    std::string device;
    bool ready = false;
    std::string failure = "the store could not be seeded";
    std::string last_error;

    World() {
        test::set_locked(*state, false);
        std::ofstream(ca) << fake.ca().ca_pem();
        auto db = state->db.lock();
        auto id = account::device_id(*db);
        if (!id) return;
        device = *id;
        test::FakeAccount me{kUser, "ops@example.com", {{"tok-u", device}}};
        fake.add_account(me);
        if (!database::commercial_value_set(*db, account::kDocumentKey,
                                            fake.sign_document(fake.document_claims(me, device))))
            return;
        if (!db->exec("BEGIN")) return;
        presence::OpenSince open;
        for (int o = 0; o < kOrgs; ++o) {
            team_store::TeamVault v;
            v.vault_id = fmt::format("inv-{}", o);
            v.org_id = org_id(o);
            v.purpose = "inventory";
            v.role = "writer";
            v.key_epoch = 1;
            if (!team_store::upsert_vault(*db, v)) return;
            for (int s = 0; s < kServersPerOrg; ++s) {
                if (!db->exec(fmt::format(
                        "INSERT INTO servers (id, name, host, username, created_at, updated_at) "
                        "VALUES ('{0}', '{0}', 'h', 'u', 't', 't')",
                        server_of(o, s))))
                    return;
                if (!team_store::link_inventory(*db, org_id(o), ref_of(o, s), server_of(o, s)))
                    return;
                if (s < kTabsPerOrg) open[{server_of(o, s), "terminal"}] = Wall::now();
            }
            for (int m = 0; m < kMembers; ++m) {
                nlohmann::json tabs = nlohmann::json::array();
                for (const char* kind : {"terminal", "files"})
                    tabs.push_back({{"kind", kind},
                                    {"server_ref", ref_of(o, (m * 7) % kServersPerOrg)},
                                    {"started_at", "2026-12-28T10:00:00Z"}});
                presence.put(org_id(o), fmt::format("member-{}", m),
                             fmt::format("m{}@example.test", m), fmt::format("dev-{}", m), tabs);
            }
        }
        if (!db->exec("COMMIT")) return;
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        cache.open_sessions["main"] = std::move(open);
        ready = true;
    }

    bool publish() {
        auto client = SyncClient::make(fake.origin(), "tok-u");
        if (!client) return false;
        const presence::Verifier verify =
            [this](std::string_view envelope) -> Result<presence::Verified> {
            auto db = state->db.lock();
            auto checked = account::verified_presence_payload(*db, envelope);
            if (!checked) {
                last_error = checked.error().message();
                return std::unexpected(checked.error());
            }
            return presence::Verified{std::move(checked->payload), std::move(checked->device_id)};
        };
        (void)presence::publish(*client, state->db, kUser, true, Wall::now(), verify);
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        failure = fmt::format("{} of {} documents accepted ({})", cache.snapshots.size(), kOrgs,
                              last_error.empty() ? "the documents were refused" : last_error);
        return cache.snapshots.size() == kOrgs;
    }
};

World& world() {
    static World w;
    return w;
}

void compare(benchmark::State& state, const std::function<bool()>& ours,
             const std::function<bool()>& theirs) {
    for (auto _ : state) {
        std::vector<double> a, b;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            if (!ours()) return state.SkipWithError(("ours failed: " + world().failure).c_str());
            a.push_back(bench::ms_since(start));
            start = Clock::now();
            if (!theirs()) return state.SkipWithError("theirs failed");
            b.push_back(bench::ms_since(start));
        }
        state.counters["ours_ms"] = bench::median(a);
        state.counters["theirs_ms"] = bench::median(b);
        state.counters["ratio"] = bench::median(a) / bench::median(b);
    }
}

void BM_PresencePublishBesideCurl(benchmark::State& state) {
    auto& w = world();
    if (!w.ready || !w.publish()) return state.SkipWithError(w.failure.c_str());
    // The same five bodies as the pass sent, on one connection.
    std::vector<std::string> argv = {"/usr/bin/curl"};
    for (int o = 0; o < kOrgs; ++o) {
        const auto bodies = w.presence.uploads(org_id(o));
        if (bodies.empty() || bodies.back()["sessions"].size() != kTabsPerOrg)
            return state.SkipWithError("the pass did not upload 32 tabs");
        if (o > 0) argv.push_back("--next");
        argv.insert(argv.end(),
                    {"-sS", "--fail", "-o", "/dev/null", "--cacert", w.ca.string(), "-H",
                     "Authorization: Bearer tok-u", "-H", "Content-Type: application/json", "-X",
                     "PUT", "--data-binary", bodies.back().dump(),
                     fmt::format("{}/v1/orgs/{}/presence", w.fake.origin(), org_id(o))});
    }
    compare(
        state, [&] { return w.publish(); }, [&] { return test::run_process(argv).exit_code == 0; });
}
BENCHMARK(BM_PresencePublishBesideCurl)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_PresenceListBesideSqlite3(benchmark::State& state) {
    auto& w = world();
    if (!w.ready || !w.publish()) return state.SkipWithError(w.failure.c_str());
    std::string sql =
        "SELECT id, org_id, org_grant_id FROM servers WHERE org_grant_id IS NOT NULL;"
        "SELECT local_server_id, org_id, server_ref FROM org_inventory_links "
        "ORDER BY local_server_id, org_id, server_ref;";
    for (int o = 0; o < kOrgs; ++o)
        for (const char* purpose : {"access", "inventory"})
            sql += fmt::format(
                "SELECT vault_id, org_id, purpose, subject_user_id, role, key_epoch, "
                "sealed_vault_key, sealed_by_user_id, next_sealed_vault_key, "
                "next_sealed_by_user_id, cursor, last_sync_at, last_error FROM team_vault_state "
                "WHERE org_id = '{}' AND purpose = '{}' AND subject_user_id IS {};",
                org_id(o), purpose,
                std::string(purpose) == "access" ? fmt::format("'{}'", kUser) : "NULL");
    const auto file = w.dir.path() / "kelvantrim.db";
    std::size_t listed = 0;
    compare(
        state,
        [&] {
            auto got = commands::collaboration::team_presence_list(*w.state, Wall::now());
            listed = got ? got->size() : 0;
            if (!got) w.failure = got.error().message();
            return got && !got->empty();
        },
        [&] {
            return test::run_process({"/usr/bin/sqlite3", "-json", "-readonly", file.string(), sql})
                       .exit_code == 0;
        });
    state.counters["servers_listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_PresenceListBesideSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
