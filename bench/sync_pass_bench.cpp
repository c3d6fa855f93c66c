// The personal pass beside what it must do anyway, on the seeded database of 10,000 synced rows
// (sync_seed.hpp), the fake account service on loopback TLS and in-memory secret stores. Four
// cases, each round on a fresh service: the first push from device A (100 batches), the first
// pull on a new device B (200 feed pages), a steady pass on B, and B's pass after 1 % of A's
// servers changed. Beside each, from a traced round of the same case:
// - curl replaying the requests the pass sent (same methods, targets, headers and bodies; one
//   process with keep-alive and the fake's CA; the batches answered as conflicts, since the
//   service already holds them);
// - the sqlite3 program replaying the statements the pass ran (sqlite3_trace_v2) in one script on
//   a copy of the database as it was before the pass;
// - the opening (pull) or sealing (push) of the same items alone.
// Target: the pass at most 1.3x the sum of the three. Rounds are interleaved; each figure is the
// median of five, reported as the benchmark's manual time, with the ratio as a counter. During
// the first push (of the last two rounds) and the first pull a servers_list every 50 ms reports its
// 99th percentile and longest call beside the same calls without a pass (target: p99 within 1.5x,
// never more than 50 ms of waiting), and the same read under the writer's lock beside it (the
// longest wait there bounds the pass's longest hold).

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/sync_account/join.hpp"
#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "busy_idle.hpp"
#include "measure.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/test_secrets.hpp"
#include "sync/pass/pass.hpp"
#include "sync_seed.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/keys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace klv;
using bench::must;

constexpr const char* kUser = "6c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr int kRounds = 5;

enum Case { FirstPush, FirstPull, Steady, OnePercent, kCases };
constexpr const char* kCaseNames[] = {"first_push", "first_pull", "steady", "one_percent"};

struct Sample {
    std::vector<double> pass, curl, sqlite3, crypto;
};

// A window command's view of the store: every 50 ms the servers list is read as servers_list reads
// it (a reading connection); with `writer`, beside it, under the writer's lock as every read did
// before (and as a command that writes still waits). Each call's time (waiting included) is kept.
// The writer's series runs during the pull only, as the lists did before: on the push its waits
// would lengthen the pass whose time is measured.
class ListEvery50ms {
  public:
    // `copy`: a private copy of a workspace that no pass writes, read beside the others (what
    // the machine alone costs the read).
    ListEvery50ms(SharedDatabase& db, bool writer, database::Connection* copy)
        : reads_([&db] { bench::list_as_the_command_reads(db); }) {
        if (writer) writes_.emplace([&db] { bench::list_under_the_writer(db); });
        if (copy)
            copies_.emplace([copy] {
                auto list = database::list_servers(*copy);
                benchmark::DoNotOptimize(list);
            });
    }
    struct Times {
        std::vector<double> read, writer, copy;
    };
    Times stop() {
        const auto of = [](std::optional<bench::Every50ms>& e) {
            return e ? e->stop() : std::vector<double>{};
        };
        return {reads_.stop(), of(writes_), of(copies_)};
    }

  private:
    bench::Every50ms reads_;
    std::optional<bench::Every50ms> writes_, copies_;
};

// The calls during a pass and with none, each way.
struct Lists {
    std::vector<double> during, idle, writer_during, writer_idle, copy_during, copy_idle;
    void add(const ListEvery50ms::Times& busy, const ListEvery50ms::Times& quiet) {
        const auto put = [](std::vector<double>& to, const std::vector<double>& from) {
            to.insert(to.end(), from.begin(), from.end());
        };
        put(during, busy.read);
        put(writer_during, busy.writer);
        put(copy_during, busy.copy);
        put(idle, quiet.read);
        put(writer_idle, quiet.writer);
        put(copy_idle, quiet.copy);
    }
};

using bench::percentile;

int trace(unsigned, void* out, void* p, void* x) {
    const char* text = static_cast<const char*>(x);
    if (text && text[0] == '-' && text[1] == '-') return 0;  // a trigger's, replayed by itself
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) {
        static_cast<std::string*>(out)->append(sql).append(";\n");
        sqlite3_free(sql);
    }
    return 0;
}

// What a traced pass left for the replays.
struct Capture {
    fs::path db_copy, script, curl_config;
    std::vector<std::string> item_ids;  // the items the pass opened or sealed
};

class Bench {
  public:
    Bench() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        a_db = std::make_unique<SharedDatabase>(std::move(seed.db));
        for (int i = 0; i < bench::SyncSeed::kPasswords; ++i)
            a_secrets.items["server::" + bench::SyncSeed::server_id(i)] =
                "password-of-" + bench::SyncSeed::server_id(i);
        // Round 0 is traced for the replays; rounds 1 to 5 are timed.
        for (int round = 0; round <= kRounds; ++round)
            run_round(round);
    }

    Sample samples[kCases];
    Lists push_lists, pull_lists;

  private:
    sync_engine::Session session(const std::string& token) {
        auto client = SyncClient::make(fake->origin(), token);
        must(client.has_value(), "client");
        return {kUser, std::move(*client)};
    }

    void join(SharedDatabase& db, const sync_secrets::SecretStore& secrets, const fs::path& keys,
              const std::string& token, const vault_crypto::Key32& secret) {
        vault_crypto::Key32 copy = secret;
        sync_engine::Device device{db, secrets, keys};
        auto joined = sync_account::join_vault(
            vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(copy)), device,
            session(token));
        must(joined.has_value(), "join");
    }

    // One pass, timed; traced into `capture` when given.
    double pass(SharedDatabase& db, const sync_secrets::SecretStore& secrets, const fs::path& keys,
                const std::string& token, Capture* capture, const fs::path& work, Case c) {
        // The pass opens and ends its own transactions: the script holds them as it ran them, on
        // a connection set up as the application's.
        std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\n";
        if (capture) {
            capture->db_copy = work / fmt::format("{}.db", kCaseNames[c]);
            auto conn = db.lock();
            must(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
            must(conn->exec("VACUUM INTO '" + capture->db_copy.string() + "'").has_value(), "copy");
            sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, trace, &script);
        }
        fake->clear_requests();
        sync_engine::Device device{db, secrets, keys};
        const auto s = session(token);
        const auto start = std::chrono::steady_clock::now();
        auto report = sync_engine::sync_once(device, s);
        const double ms = bench::ms_since(start);
        must(report.has_value(), "pass");
        if (!capture) return ms;
        sqlite3_trace_v2(db.lock()->handle(), 0, nullptr, nullptr);
        capture->script = work / fmt::format("{}.sql", kCaseNames[c]);
        std::ofstream(capture->script, std::ios::binary) << script;
        write_curl_config(*capture, work, c);
        // The items this pass sealed or opened: every one for the first push and pull, those
        // A's edit pushed for the last case, none for the steady pass.
        for (const auto& i : fake->sync_items(kUser))
            if (c == FirstPush || c == FirstPull || (c == OnePercent && i.position > pull_from))
                capture->item_ids.push_back(i.item_id);
        return ms;
    }

    void write_curl_config(Capture& capture, const fs::path& work, Case c) {
        capture.curl_config = work / fmt::format("{}.curl", kCaseNames[c]);
        std::ofstream cfg(capture.curl_config);
        int n = 0;
        for (const auto& r : fake->requests()) {
            if (n) cfg << "next\n";
            cfg << "cacert = \"" << ca.string() << "\"\nsilent\noutput = \"/dev/null\"\n";
            cfg << "url = \"" << fake->origin() << r.target << "\"\nrequest = \"" << r.method
                << "\"\n";
            for (const auto& [name, value] : r.headers)
                if (name != "host" && name != "content-length")
                    cfg << "header = \"" << name << ": " << value << "\"\n";
            if (!r.body.empty()) {
                const auto body = work / fmt::format("{}-{}.body", kCaseNames[c], n);
                std::ofstream(body, std::ios::binary) << r.body;
                cfg << "data-binary = \"@" << body.string() << "\"\n";
            }
            ++n;
        }
    }

    double replay_curl(const Capture& capture) {
        const auto start = std::chrono::steady_clock::now();
        auto r = test::run_process({"/usr/bin/curl", "-K", capture.curl_config.string()},
                                   {.timeout_seconds = 600});
        const double ms = bench::ms_since(start);
        must(r.exit_code == 0, "curl");
        return ms;
    }

    double replay_sqlite3(const Capture& capture, const fs::path& work) {
        const auto copy = work / "replay.db";
        fs::remove(copy);
        fs::copy_file(capture.db_copy, copy);
        const auto start = std::chrono::steady_clock::now();
        auto r = test::run_process({"/bin/sh", "-c", "/usr/bin/sqlite3 \"$0\" < \"$1\" > /dev/null",
                                    copy.string(), capture.script.string()},
                                   {.timeout_seconds = 600});
        const double ms = bench::ms_since(start);
        if (r.exit_code != 0) fmt::print(stderr, "{}\n", r.err.substr(0, 2000));
        must(r.exit_code == 0, "sqlite3");
        return ms;
    }

    // Opening each item alone, and for the push sealing each plaintext again.
    double crypto(const Capture& capture, Case c, const sync_engine::Keys& keys) {
        std::map<std::string, std::vector<std::uint8_t>> blobs;
        for (const auto& i : fake->sync_items(kUser)) {
            auto bytes = base64::decode(i.ciphertext, true);
            if (bytes) blobs[i.item_id] = std::move(*bytes);
        }
        std::vector<std::pair<std::string, vault_crypto::SecretBytes>> opened;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& id : capture.item_ids) {
            auto it = blobs.find(id);
            if (it == blobs.end()) continue;
            auto o = vault_crypto::item::open_item(keys.vault_key.span(), keys.binding.vault_id, id,
                                                   keys.binding.key_epoch, it->second);
            must(o.has_value(), "open");
            if (c == FirstPush) opened.emplace_back(id, std::move(o->data));
        }
        if (c != FirstPush) return bench::ms_since(start);
        // The push seals; its figure is the sealing alone.
        const auto sealing = std::chrono::steady_clock::now();
        std::uint64_t seq = 1;
        for (const auto& [id, data] : opened) {
            auto sealed = vault_crypto::item::seal_item(
                keys.vault_key.span(), keys.binding.vault_id, id, keys.binding.key_epoch, seq++,
                vault_crypto::ByteView(data));
            must(sealed.has_value(), "seal");
            benchmark::DoNotOptimize(sealed->data());
        }
        return bench::ms_since(sealing);
    }

    // The same calls on the database with no pass running, for two seconds.
    static ListEvery50ms::Times idle_lists(SharedDatabase& db, bool writer,
                                           database::Connection* copy) {
        ListEvery50ms idle(db, writer, copy);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return idle.stop();
    }

    // A copy of A's seeded workspace (its 6,000 servers) for the lists' control series.
    void copy_of(SharedDatabase& db) {
        const auto file = copy_dir.path() / "copy.db";
        must(db.lock()->exec("VACUUM INTO '" + file.string() + "'").has_value(), "copy");
        auto opened = database::Connection::open(file);
        must(opened.has_value(), "open the copy");
        copy = std::move(*opened);
    }

    void run_round(int round) {
        const bool traced = round == 0;
        test::TempDir work;
        fake = std::make_unique<test::FakeAccountService>();
        auto use = fake->use();
        fake->enable_sync();
        fake->add_account({.user_id = kUser,
                           .email = "ops@example.com",
                           .device_of_token = {{"tok-a", "laptop"}, {"tok-b", "desktop"}}});
        ca = work.path() / "ca.pem";
        std::ofstream(ca) << fake->ca().ca_pem();
        {
            auto c = a_db->lock();
            must(c->exec("DELETE FROM sync_items").has_value(), "forget mappings");
            must(c->exec("UPDATE sync_state SET cursor = 0").has_value(), "forget the cursor");
        }
        test::TempDir b_dir;
        fs::create_directories(b_dir.path() / "data");
        auto opened = database::open(b_dir.path() / "data");
        must(opened.has_value(), "open B");
        SharedDatabase b_db(std::move(*opened));
        test::TestSecrets b_secrets;
        auto secret = vault_crypto::random_bytes<32>();
        must(secret.has_value(), "secret");
        join(*a_db, a_secrets, seed.keys_dir(), "tok-a", *secret);
        join(b_db, b_secrets, b_dir.path() / "keys", "tok-b", *secret);

        Capture captures[kCases];
        double times[kCases];
        std::optional<ListEvery50ms> lists;
        // The lists run during the push of the last two timed rounds only: their reads share the
        // machine with the push, and the push's median time stays that of rounds without them.
        if (!traced && round > kRounds - 2) {
            if (!copy.is_open()) copy_of(*a_db);
            lists.emplace(*a_db, false, &copy);
        }
        times[FirstPush] = pass(*a_db, a_secrets, seed.keys_dir(), "tok-a",
                                traced ? &captures[FirstPush] : nullptr, work.path(), FirstPush);
        if (lists) {
            auto during = lists->stop();
            lists.reset();
            push_lists.add(during, idle_lists(*a_db, false, &copy));
        }
        if (!traced) {
            if (!copy.is_open()) copy_of(*a_db);
            lists.emplace(b_db, true, &copy);
        }
        times[FirstPull] = pass(b_db, b_secrets, b_dir.path() / "keys", "tok-b",
                                traced ? &captures[FirstPull] : nullptr, work.path(), FirstPull);
        if (lists) {
            auto during = lists->stop();
            lists.reset();
            pull_lists.add(during, idle_lists(b_db, true, &copy));
        }
        times[Steady] = pass(b_db, b_secrets, b_dir.path() / "keys", "tok-b",
                             traced ? &captures[Steady] : nullptr, work.path(), Steady);
        {
            auto c = a_db->lock();
            // 100 of the 10,000 rows: 60 servers and 40 snippets.
            must(c->exec(fmt::format("UPDATE servers SET notes = 'round {}', updated_at = "
                                     "'2026-03-01T00:00:{:02}.5+00:00' WHERE rowid % 100 = 0",
                                     round, round))
                     .has_value(),
                 "edit");
            must(c->exec(fmt::format("UPDATE command_snippets SET command = command || ' #{}', "
                                     "updated_at = '2026-03-01T00:00:{:02}.5+00:00' WHERE rowid "
                                     "% 25 = 0",
                                     round, round))
                     .has_value(),
                 "edit snippets");
        }
        pull_from = 0;
        for (const auto& i : fake->sync_items(kUser))
            pull_from = std::max(pull_from, i.position);
        pass(*a_db, a_secrets, seed.keys_dir(), "tok-a", nullptr, work.path(), OnePercent);
        times[OnePercent] = pass(b_db, b_secrets, b_dir.path() / "keys", "tok-b",
                                 traced ? &captures[OnePercent] : nullptr, work.path(), OnePercent);
        if (traced) {
            keep = std::make_unique<test::TempDir>();
            // KLV_SYNC_PASS_BENCH_SCRIPTS names a folder that keeps the statement scripts.
            if (const char* to = std::getenv("KLV_SYNC_PASS_BENCH_SCRIPTS"))
                for (int c = 0; c < kCases; ++c)
                    for (const auto& p : {captures[c].script, captures[c].db_copy})
                        fs::copy_file(p, fs::path(to) / p.filename(),
                                      fs::copy_options::overwrite_existing);
            for (int c = 0; c < kCases; ++c) {
                // The replays' files outlive this round's folder.
                for (auto* p : {&captures[c].db_copy, &captures[c].script})
                    if (!p->empty()) {
                        const auto to = keep->path() / p->filename();
                        fs::copy_file(*p, to);
                        *p = to;
                    }
                kept[c] = captures[c];
            }
            // The curl configurations name this round's bodies and CA: replayed now, five
            // times, against this round's service.
            sync_engine::Device device{b_db, b_secrets, b_dir.path() / "keys"};
            auto binding = sync_engine::bound(device);
            must(binding.has_value(), "binding");
            auto keys = sync_engine::local_keys(b_secrets, *binding);
            must(keys.has_value(), "keys");
            for (int r = 0; r < kRounds; ++r)
                for (int c = 0; c < kCases; ++c) {
                    samples[c].curl.push_back(replay_curl(kept[c]));
                    samples[c].crypto.push_back(crypto(kept[c], static_cast<Case>(c), *keys));
                }
            return;
        }
        for (int c = 0; c < kCases; ++c) {
            samples[c].pass.push_back(times[c]);
            samples[c].sqlite3.push_back(replay_sqlite3(kept[c], work.path()));
        }
    }

    bench::SyncSeed seed;
    test::TempDir copy_dir;
    database::Connection copy;
    std::unique_ptr<SharedDatabase> a_db;
    test::TestSecrets a_secrets;
    std::unique_ptr<test::FakeAccountService> fake;
    fs::path ca;
    std::uint64_t pull_from = 0;
    std::unique_ptr<test::TempDir> keep;
    Capture kept[kCases];
};

Bench& world() {
    static Bench b;
    return b;
}

void report(benchmark::State& state, Case c) {
    auto& s = world().samples[c];
    const double pass = bench::median(s.pass), curl = bench::median(s.curl),
                 sq = bench::median(s.sqlite3), cr = bench::median(s.crypto);
    for (auto _ : state)
        state.SetIterationTime(pass / 1000.0);
    state.counters["curl_ms"] = curl;
    state.counters["sqlite3_ms"] = sq;
    state.counters["crypto_ms"] = cr;
    state.counters["x_sum"] = pass / (curl + sq + cr);
    state.counters["target_x"] = 1.3;
}

// What a servers_list every 50 ms waits during the pass, beside the same calls without it; the
// same read under the writer's lock beside it.
void report_lists(benchmark::State& state, const Lists& l) {
    state.counters["list_p99_ms"] = percentile(l.during, 0.99);
    state.counters["list_max_ms"] = percentile(l.during, 1.0);
    state.counters["list_p99_idle_ms"] = percentile(l.idle, 0.99);
    state.counters["list_p99_ratio"] =
        percentile(l.during, 0.99) / std::max(percentile(l.idle, 0.99), 1e-3);
    state.counters["copy_list_p99_ms"] = percentile(l.copy_during, 0.99);
    state.counters["copy_list_p99_idle_ms"] = percentile(l.copy_idle, 0.99);
    state.counters["copy_list_p99_ratio"] =
        percentile(l.copy_during, 0.99) / std::max(percentile(l.copy_idle, 0.99), 1e-3);
    if (l.writer_during.empty()) return;
    state.counters["writer_list_p99_ms"] = percentile(l.writer_during, 0.99);
    state.counters["writer_list_max_ms"] = percentile(l.writer_during, 1.0);
    state.counters["writer_list_p99_idle_ms"] = percentile(l.writer_idle, 0.99);
}

void BM_FirstPush(benchmark::State& state) {
    report(state, FirstPush);
    report_lists(state, world().push_lists);
}
void BM_FirstPull(benchmark::State& state) {
    report(state, FirstPull);
    report_lists(state, world().pull_lists);
}
void BM_SteadyPass(benchmark::State& state) {
    report(state, Steady);
}
void BM_OnePercentPass(benchmark::State& state) {
    report(state, OnePercent);
}
BENCHMARK(BM_FirstPush)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FirstPull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OnePercentPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
