// Team access against the fake account service on loopback TLS and a real database file, each
// beside the program that does the same work, in interleaved rounds (the medians are reported):
// - access_orgs through the dispatcher (context, keyring read, one GET /v1/orgs on a pooled
//   client) beside curl sending the same GET with the same CA and bearer; target at most 1.0x;
// - create_vault (random key, seal, POST, row) beside curl posting the same body; at most 1.1x;
// - access_pins_list over 10,000 pins, 500 with a pending change, beside the sqlite3 program
//   running the same SELECT with -json on a copy of the file; at most 1.0x, heap growth at most
//   8 MiB;
// - access_overview with those pins and 300 vaults beside sqlite3 running its five SELECTs; at
//   most 1.2x;
// - one vault of 10,000 org_server items of about 1 KiB: the first pull (200 pages of 50, each
//   opened, checked and stored) beside curl fetching the same 200 pages over one connection, at
//   most 1.5x; the push of the 10,000 (100 batches) beside curl posting the same 100 bodies, at
//   most 1.3x, and a rotation's finish resealing and pushing them, at most 1.4x of it;
// - during the pull: the longest wait for the database lock (one page's transaction at most),
//   servers_list through the dispatcher beside the same call idle (at most 2.0x), and the heap's
//   peak above the idle heap (at most 24 MiB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "inventory/commands/server_commands.hpp"
#include "live_heap.hpp"
#include "measure.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"
#include "team/commands/records.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/pins.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/vault_sync.hpp"
#include "team/sync/vaults.hpp"
#include "team_world.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::team::compare;
using bench::team::kAcme;
using bench::team::kRounds;
using bench::team::kUser;

std::string key_text() {
    auto bytes = vault_crypto::random_bytes<32>();
    return base64::encode(bytes->data(), 32, true);
}

struct World : bench::team::OwnerWorld {
    World()
        : OwnerWorld([](dispatch::CommandTable& table) {
              team_commands::register_commands(table);
              commands::servers::register_commands(table);
          }) {}
};

World& world() {
    static World w;
    return w;
}

// Registered first, so that the vaults and pins the other benchmarks leave behind do not
// weigh on the service or the store they measure.
// One inventory vault of 10,000 org_server items of about 1 KiB each, pushed once from this
// device; the vault as opened for a sync call.
struct TeamVault {
    team_sync::TeamSession session = world().session();
    team_sync::KeyDirectory directory;
    std::optional<team_sync::OpenVault> open;

    TeamVault() {
        auto id = team_sync::create_vault(session, kAcme, "inventory", std::nullopt);
        if (!id) return;
        reopen(*id);
        {
            auto db = world().state->db.lock();
            (void)db->exec("BEGIN");
            for (int i = 0; i < 10000; ++i) {
                team_items::OrgServerData server;
                server.name = fmt::format("server {:05d}", i);
                server.host = fmt::format("srv-{:05d}.example.internal", i);
                server.port = 22;
                server.username = "ops";
                server.protocols = {"ssh"};
                server.tags = {"bench", "inventory"};
                server.environment = "production";
                server.notes = std::string(800, 'n');
                server.host_keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBench"};
                auto written = team_sync::write_item(*db, *id, klv::uuid_v4(),
                                                     team_items::TeamItem::live(std::move(server)));
                if (!written) {
                    fmt::print(stderr, "an item was not written: {}\n", written.error().display());
                    std::abort();
                }
            }
            (void)db->exec("COMMIT");
        }
        auto pushed = team_sync::push_dirty(session, *open);
        if (!pushed || *pushed != 10000) {
            fmt::print(stderr, "the vault's first push failed: {}\n",
                       pushed ? fmt::format("{} accepted", *pushed) : pushed.error().text());
            std::abort();
        }
    }
    void reopen(const std::string& id) {
        auto listed = session.client.list_vaults();
        if (!listed) return;
        for (const auto& v : *listed)
            if (v.id == id) {
                auto opened = team_sync::open_team_vault(session, directory, v);
                if (opened) open = std::move(*opened);
            }
    }
    const std::string& id() const { return open->record.id; }
    // This device forgets what it pulled, as a device that never synced the vault.
    void forget() {
        auto db = world().state->db.lock();
        (void)db->exec("DELETE FROM team_vault_items WHERE vault_id = '" + id() + "'");
        (void)db->exec("UPDATE team_vault_state SET cursor = 0 WHERE vault_id = '" + id() + "'");
    }
    void mark_dirty() {
        auto db = world().state->db.lock();
        (void)db->exec("UPDATE team_vault_items SET dirty = 1 WHERE vault_id = '" + id() + "'");
    }
    // The whole vault, in as many pulls as the page budget of one pass needs (two of 100
    // pages), as a device's first passes take it.
    bool pull() {
        team_sync::TeamReport report;
        std::uint64_t stored = 0;
        for (;;) {
            auto pulled = team_sync::pull(session, *open, report);
            if (!pulled) {
                fmt::print(stderr, "the pull failed: {}\n", pulled.error().text());
                return false;
            }
            stored += *pulled;
            if (*pulled == 0 || stored >= 10000) break;
        }
        if (stored != 10000 || report.failures != 0)
            fmt::print(stderr, "the pull stored {} with {} refused\n", stored, report.failures);
        return stored == 10000 && report.failures == 0;
    }
};

TeamVault& team_vault() {
    static TeamVault v;
    return v;
}

// The change feed's page starts as the service hands them out now.
std::vector<std::uint64_t> page_starts(const TeamVault& v) {
    std::vector<std::uint64_t> out;
    std::uint64_t since = 0;
    for (;;) {
        out.push_back(since);
        auto page = v.session.client.changes(v.id(), since);
        if (!page || !page->has_more) return out;
        since = page->next;
    }
}

bool curl_all(const std::vector<std::string>& per_request) {
    auto& w = world();
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "--fail",
                                     "--cacert",
                                     w.ca.string(),
                                     "-H",
                                     "Authorization: Bearer tok-a"};
    argv.insert(argv.end(), per_request.begin(), per_request.end());
    return test::run_process(argv).exit_code == 0;
}

void BM_TeamPullBesideCurl(benchmark::State& state) {
    auto& w = world();
    auto& v = team_vault();
    if (!v.open) {
        state.SkipWithError("the vault could not be made");
        return;
    }
    std::vector<std::string> urls;
    for (auto since : page_starts(v)) {
        urls.insert(urls.end(), {"-o", "/dev/null"});
        urls.push_back(fmt::format("{}/v1/sync/vaults/{}/changes?since={}&limit=50",
                                   w.fake.origin(), v.id(), since));
    }
    state.counters["pages"] = static_cast<double>(urls.size() / 3);
    for (auto _ : state) {
        std::vector<double> ours, theirs;
        for (int r = 0; r < kRounds; ++r) {
            v.forget();
            auto start = Clock::now();
            if (!v.pull()) {
                state.SkipWithError("the pull failed");
                return;
            }
            ours.push_back(bench::ms_since(start));
            start = Clock::now();
            if (!curl_all(urls)) {
                state.SkipWithError("curl failed");
                return;
            }
            theirs.push_back(bench::ms_since(start));
        }
        state.counters["ours_ms"] = median(ours);
        state.counters["theirs_ms"] = median(theirs);
        state.counters["ratio"] = median(ours) / median(theirs);
    }
    // How many connections one pull opens (curl uses one).
    {
        v.forget();
        w.fake.clear_requests();
        (void)v.pull();
        std::set<int> ports;
        for (const auto& r : w.fake.requests())
            ports.insert(r.client_port);
        state.counters["connections"] = static_cast<double>(ports.size());
    }

    // The lock during a pull: a thread that keeps taking it records its longest wait, and
    // servers_list through the dispatcher beside the same call with the application idle.
    auto list_ms = [&](int times) {
        std::vector<double> out;
        for (int i = 0; i < times; ++i) {
            const auto start = Clock::now();
            if (!w.call("servers_list")) return std::vector<double>{};
            out.push_back(bench::ms_since(start));
        }
        return out;
    };
    const double idle = median(list_ms(50));
    std::vector<double> busy_calls, busy_means, waits, pages;
    for (int r = 0; r < kRounds; ++r) {
        v.forget();
        std::atomic<bool> done{false};
        double longest = 0;
        std::thread waiter([&] {
            while (!done) {
                const auto start = Clock::now();
                { auto db = w.state->db.lock(); }
                longest = std::max(longest, bench::ms_since(start));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Calls spaced out, so that they fall anywhere in the pull and not only just after a
        // page's transaction let go of the lock.
        std::vector<double> during;
        std::thread caller([&] {
            while (!done) {
                auto one = list_ms(1);
                if (!one.empty()) during.push_back(one.front());
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
        const auto start = Clock::now();
        const bool ok = v.pull();
        const double whole = bench::ms_since(start);
        done = true;
        waiter.join();
        caller.join();
        if (!ok) {
            state.SkipWithError("the pull failed");
            return;
        }
        waits.push_back(longest);
        pages.push_back(whole / 200);
        busy_calls.push_back(median(during));
        double sum = 0;
        for (double d : during)
            sum += d;
        busy_means.push_back(during.empty() ? 0 : sum / static_cast<double>(during.size()));
    }
    state.counters["lock_wait_max_ms"] = median(waits);
    state.counters["page_ms"] = median(pages);
    state.counters["servers_list_idle_ms"] = idle;
    state.counters["servers_list_busy_ms"] = median(busy_calls);
    state.counters["servers_list_ratio"] = median(busy_calls) / idle;
    state.counters["servers_list_busy_mean_ms"] = median(busy_means);
    state.counters["servers_list_mean_ratio"] = median(busy_means) / idle;

    // The heap: the pull's peak above the idle level.
    v.forget();
    bench::PeakWatch watch;
    (void)v.pull();
    state.counters["heap_growth_mib"] = static_cast<double>(watch.growth()) / (1 << 20);
}
BENCHMARK(BM_TeamPullBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TeamPushAndRotationBesideCurl(benchmark::State& state) {
    auto& w = world();
    auto& v = team_vault();
    if (!v.open) {
        state.SkipWithError("the vault could not be made");
        return;
    }
    // The bodies ours sends, as the service received them, for curl to post again.
    auto bodies = [&]() {
        std::vector<std::string> out;
        for (const auto& r : w.fake.requests())
            if (r.method == "POST" && r.path == "/v1/sync/vaults/" + v.id() + "/items/batch")
                out.push_back(r.body);
        return out;
    };
    for (auto _ : state) {
        std::vector<double> push, finish, theirs;
        for (int r = 0; r < kRounds; ++r) {
            v.mark_dirty();
            w.fake.clear_requests();
            auto start = Clock::now();
            auto pushed = team_sync::push_dirty(v.session, *v.open);
            push.push_back(bench::ms_since(start));
            if (!pushed || *pushed != 10000) {
                state.SkipWithError("the push failed");
                return;
            }
            std::vector<std::string> args;
            const auto sent = bodies();
            for (std::size_t i = 0; i < sent.size(); ++i) {
                const auto file = w.dir.path() / fmt::format("batch-{}.json", i);
                std::ofstream(file, std::ios::binary) << sent[i];
                args.insert(args.end(),
                            {"-o", "/dev/null", "-X", "POST", "-H",
                             "Content-Type: application/json", "--data-binary", "@" + file.string(),
                             w.fake.origin() + "/v1/sync/vaults/" + v.id() + "/items/batch"});
                // Later URLs need their own options again after --next.
                if (i + 1 < sent.size())
                    args.insert(args.end(), {"--next", "-sS", "--fail", "--cacert", w.ca.string(),
                                             "-H", "Authorization: Bearer tok-a"});
            }
            state.counters["batches"] = static_cast<double>(sent.size());
            start = Clock::now();
            if (!curl_all(args)) {
                state.SkipWithError("curl failed");
                return;
            }
            theirs.push_back(bench::ms_since(start));

            // A rotation: its start untimed, its finish resealing the 10,000 under the new key.
            team_sync::TeamReport report;
            auto rotated = team_sync::start_rotation(v.session, v.directory, *v.open,
                                                     nlohmann::json::array(), report);
            if (!rotated) {
                state.SkipWithError("the rotation did not start");
                return;
            }
            start = Clock::now();
            auto finished = team_sync::finish_rotation(v.session, *rotated, report);
            finish.push_back(bench::ms_since(start));
            if (!finished || report.pushed != 10000) {
                state.SkipWithError("the rotation did not finish");
                return;
            }
            v.open = std::move(*rotated);
        }
        state.counters["push_ms"] = median(push);
        state.counters["curl_ms"] = median(theirs);
        state.counters["push_ratio"] = median(push) / median(theirs);
        state.counters["finish_ms"] = median(finish);
        state.counters["finish_ratio"] = median(finish) / median(theirs);
    }
}
BENCHMARK(BM_TeamPushAndRotationBesideCurl)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_AccessOrgsBesideCurl(benchmark::State& state) {
    auto& w = world();
    const std::string url = w.fake.origin() + "/v1/orgs";
    compare(
        state, [&] { return w.call("access_orgs"); }, [&] { return w.curl({url}); }, 20);
}
BENCHMARK(BM_AccessOrgsBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CreateVaultBesideCurl(benchmark::State& state) {
    auto& w = world();
    auto s = w.session();
    const std::string url = w.fake.origin() + "/v1/orgs/" + kAcme + "/vaults";
    const std::string wrapped = std::string(140, 'A');
    compare(
        state,
        [&] { return team_sync::create_vault(s, kAcme, "access", klv::uuid_v4()).has_value(); },
        [&] {
            const nlohmann::json body = {{"id", klv::uuid_v4()},
                                         {"purpose", "access"},
                                         {"subject_user_id", klv::uuid_v4()},
                                         {"wrapped_vault_key", wrapped}};
            return w.curl(
                {"-X", "POST", "-H", "Content-Type: application/json", "--data", body.dump(), url});
        },
        20);
}
BENCHMARK(BM_CreateVaultBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 10,000 pins, 500 of them with a pending change, and 300 vaults; a copy of the file for sqlite3.
std::filesystem::path filled() {
    static std::filesystem::path copy;
    if (!copy.empty()) return copy;
    auto& w = world();
    {
        auto db = w.state->db.lock();
        (void)db->exec("BEGIN");
        for (int i = 0; i < 10000; ++i) {
            const std::string user = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
            (void)team_store::trust_key(*db, user, key_text());
            if (i % 20 == 0) (void)team_store::trust_key(*db, user, key_text());
        }
        for (int i = 0; i < 300; ++i) {
            team_store::TeamVault v;
            v.vault_id = klv::uuid_v4();
            v.org_id = fmt::format("{:08d}-1111-4111-8111-111111111111", i % 30);
            v.purpose = i % 3 == 0 ? "inventory" : i % 3 == 1 ? "shared" : "access";
            if (v.purpose == "access") v.subject_user_id = klv::uuid_v4();
            v.role = "reader";
            v.sealed_vault_key = std::vector<std::uint8_t>(105, 1);
            (void)team_store::upsert_vault(*db, v);
        }
        (void)db->exec("COMMIT");
        copy = w.dir.path() / "copy.db";
        (void)db->exec("VACUUM INTO '" + copy.string() + "'");
    }
    return copy;
}

bool sqlite3_json(const std::filesystem::path& file, const std::string& sql) {
    auto run = test::run_process({"/usr/bin/sqlite3", "-json", file.string(), sql});
    return run.exit_code == 0 && !run.out.empty();
}

void BM_PinsListBesideSqlite3(benchmark::State& state) {
    auto& w = world();
    const auto copy = filled();
    compare(
        state, [&] { return w.call("access_pins_list"); },
        [&] {
            return sqlite3_json(copy,
                                "SELECT user_id, public_key, fingerprint, first_seen_at, "
                                "verified_at, changed_public_key, changed_seen_at FROM "
                                "account_key_pins ORDER BY user_id");
        },
        3);
    bench::PeakWatch watch;
    (void)w.call("access_pins_list");
    state.counters["heap_growth_mib"] = static_cast<double>(watch.growth()) / (1 << 20);
    // Where the growth goes: the list read from the store, and its text written by the record
    // layer.
    {
        bench::PeakWatch read_only;
        std::vector<team_store::AccountPin> pins;
        {
            auto db = w.state->db.lock();
            pins = std::move(*team_store::pins(*db));
        }
        state.counters["probe_read_mib"] = static_cast<double>(read_only.growth()) / (1 << 20);
        bench::PeakWatch write_only;
        auto text = records::write(pins);
        state.counters["probe_write_mib"] = static_cast<double>(write_only.growth()) / (1 << 20);
        state.counters["probe_text_mib"] = static_cast<double>(text.size()) / (1 << 20);
    }
}
BENCHMARK(BM_PinsListBesideSqlite3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_OverviewBesideSqlite3(benchmark::State& state) {
    auto& w = world();
    const auto copy = filled();
    compare(
        state, [&] { return w.call("access_overview"); },
        [&] {
            return sqlite3_json(
                copy,
                "SELECT user_id, public_key, fingerprint, first_seen_at, verified_at, "
                "changed_public_key, changed_seen_at FROM account_key_pins ORDER BY user_id; "
                "SELECT vault_id, org_id, purpose, subject_user_id, role, key_epoch, "
                "sealed_vault_key, sealed_by_user_id, next_sealed_vault_key, "
                "next_sealed_by_user_id, cursor, last_sync_at, last_error FROM team_vault_state "
                "ORDER BY org_id, purpose, vault_id; "
                "SELECT * FROM org_member_keys; "
                "SELECT id, org_grant_id FROM servers WHERE org_grant_id IS NOT NULL; "
                "SELECT * FROM sync_state");
        },
        3);
}
BENCHMARK(BM_OverviewBesideSqlite3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
