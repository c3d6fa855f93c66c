#pragma once
// What the team benchmarks share: fresh account key pairs, a set-up step that must not fail, the
// world of one signed-in owner of Acme against the fake account service, interleaved rounds of
// ours beside theirs, and the yardstick of a traced call: a copy of the file as it was before, the
// statements the call ran (sqlite3_trace_v2) and a curl config of the requests it sent, replayed
// by the sqlite3 program and by one curl process (keep-alive, same CA and headers, bearer
// included).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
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
#include "team/sync/vaults.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::bench::team {

// A set-up step that fails ends the run: the figures after it would mean nothing.
inline void must(bool ok, const char* what) {
    if (ok) return;
    fmt::print(stderr, "klv_bench_team: {} failed\n", what);
    std::abort();
}

inline std::string b64(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size(), true);
}

inline vault_crypto::keys::AccountKeyPair new_pair() {
    auto secret = vault_crypto::random_bytes<32>();
    must(secret.has_value(), "random");
    return vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
}

// The fake service listens on loopback: a proxy from the environment would only get in the way.
inline void clear_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

// The account that signs in and the organisation it owns.
inline constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
inline constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
// The interleaved rounds of a comparison; their medians are reported.
inline constexpr int kRounds = 7;

// kUser signed in on this device as the owner of Acme, with sync and team vaults on at the fake
// service, its account key stored and its personal vault bound; the dispatcher carries the
// commands `commands` registers.
struct OwnerWorld {
    vault::platform::ScopedMemoryKeyring keyring;
    test::FakeAccountService fake;
    std::unique_ptr<test::FakeAccountService::Use> use = fake.use();
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::open_app_state(dir);
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::unique_ptr<dispatch::Dispatcher> dispatcher;
    vault_crypto::keys::AccountKeyPair pair = new_pair();
    std::filesystem::path ca = dir.path() / "ca.pem";
    // A failed call's reply is kept for the benchmark's error.
    std::string last_failure;

    explicit OwnerWorld(const std::function<void(dispatch::CommandTable&)>& commands) {
        clear_proxies();
        test::set_locked(*state, false);
        registry.manage(state);
        dispatch::CommandTable table;
        commands(table);
        dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(table), registry, &runtime);
        fake.add_account({kUser, "ops@example.com", {{"tok-a", "dev-a"}}});
        fake.add_org(kAcme, "Acme");
        fake.set_member(kAcme, kUser, "ops@example.com", "owner");
        fake.enable_sync();
        fake.enable_team_vaults();
        std::ofstream(ca) << fake.ca().ca_pem();
        (void)vault::platform::set_secret(account::kTokenReference, "tok-a");
        const sync_secrets::OsSecrets secrets;
        (void)sync_engine::store_account(secrets, pair.secret.span());
        auto db = state->db.lock();
        store_document(*db);
        (void)sync_store::bind(
            *db, {kUser, "vault-1", 1, b64(pair.public_key), std::vector<std::uint8_t>(72, 7)});
    }
    OwnerWorld(const OwnerWorld&) = delete;
    OwnerWorld& operator=(const OwnerWorld&) = delete;

    // Stores the service's signed document of kUser on this device, with `extra_claims`.
    void store_document(database::Connection& db,
                        nlohmann::json extra_claims = nlohmann::json::object()) {
        auto device = account::device_id(db);
        test::FakeAccount account{kUser, "ops@example.com", {}};
        account.extra_claims = std::move(extra_claims);
        (void)database::commercial_value_set(
            db, account::kDocumentKey,
            fake.sign_document(fake.document_claims(account, device ? *device : "")));
    }
    // The document with Acme as the organisation that manages kUser under `policies`.
    void store_managed_document(database::Connection& db, const std::string& policy_version,
                                nlohmann::json policies) {
        store_document(db, {{"organization",
                             {{"id", kAcme},
                              {"name", "Acme"},
                              {"role", "owner"},
                              {"policy_version", policy_version},
                              {"policies", std::move(policies)}}}});
    }

    // One command through the dispatcher, waited for.
    bool call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        test::Sent sent;
        (*dispatcher)(test::make_call(name, std::move(args), sent));
        auto outcome = sent.wait(std::chrono::seconds(120));
        if (outcome && !outcome->ok) last_failure = outcome->json;
        return outcome && outcome->ok;
    }
    // curl with the service's CA and kUser's bearer, its output dropped.
    bool curl(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {
            "/usr/bin/curl", "-sS",       "-o", "/dev/null",
            "--cacert",      ca.string(), "-H", "Authorization: Bearer tok-a"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test::run_process(argv).exit_code == 0;
    }
    team_sync::TeamSession session() {
        auto client = SyncClient::make(fake.origin(), "tok-a");
        return team_sync::TeamSession{kUser, pair, std::move(*client), state->db};
    }
};

// Seconds per run of `f`, over `times` runs; -1 once one fails.
inline double seconds_of(const std::function<bool()>& f, int times) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i)
        if (!f()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

// Interleaved rounds of ours and theirs; the medians per operation and their ratio.
inline void compare(benchmark::State& state, const std::function<bool()>& ours,
                    const std::function<bool()>& theirs, int times) {
    for (auto _ : state) {
        std::vector<double> a, b;
        for (int r = 0; r < kRounds; ++r) {
            a.push_back(seconds_of(ours, times));
            b.push_back(seconds_of(theirs, times));
            if (a.back() < 0 || b.back() < 0) {
                state.SkipWithError("a step failed");
                return;
            }
        }
        state.counters["ours_ms"] = median(a) * 1e3;
        state.counters["theirs_ms"] = median(b) * 1e3;
        state.counters["ratio"] = median(a) / median(b);
    }
}

inline int append_statement(unsigned, void* out, void* p, void* x) {
    const char* text = static_cast<const char*>(x);
    if (text && text[0] == '-' && text[1] == '-') return 0;  // a trigger's, replayed by itself
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) {
        static_cast<std::string*>(out)->append(sql).append(";\n");
        sqlite3_free(sql);
    }
    return 0;
}

struct Capture {
    std::filesystem::path db_copy, script, curl_config;
    std::size_t requests = 0;
    std::size_t statements = 0;
};

// Runs `f` once with the statements on `db` traced and the requests `fake` received recorded;
// the files go into `dir` under `name`.
inline Capture capture(SharedDatabase& db, test::FakeAccountService& fake,
                       const std::filesystem::path& ca, const std::filesystem::path& dir,
                       const std::string& name, const std::function<void()>& f) {
    namespace fs = std::filesystem;
    Capture c;
    c.db_copy = dir / (name + ".db");
    fs::remove(c.db_copy);
    std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\n";
    {
        auto conn = db.lock();
        must(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
        must(conn->exec("VACUUM INTO '" + c.db_copy.string() + "'").has_value(), "copy");
        sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, append_statement, &script);
    }
    fake.clear_requests();
    f();
    sqlite3_trace_v2(db.lock()->handle(), 0, nullptr, nullptr);
    for (char ch : script)
        c.statements += ch == '\n';
    c.script = dir / (name + ".sql");
    std::ofstream(c.script, std::ios::binary) << script;
    c.curl_config = dir / (name + ".curl");
    std::ofstream cfg(c.curl_config);
    for (const auto& r : fake.requests()) {
        if (c.requests) cfg << "next\n";
        cfg << "cacert = \"" << ca.string() << "\"\nsilent\noutput = \"/dev/null\"\n";
        cfg << "url = \"" << fake.origin() << r.target << "\"\nrequest = \"" << r.method << "\"\n";
        for (const auto& [header, value] : r.headers)
            if (header != "host" && header != "content-length")
                cfg << "header = \"" << header << ": " << value << "\"\n";
        if (!r.body.empty()) {
            const auto body = dir / fmt::format("{}-{}.body", name, c.requests);
            std::ofstream(body, std::ios::binary) << r.body;
            cfg << "data-binary = \"@" << body.string() << "\"\n";
        }
        ++c.requests;
    }
    must(c.requests > 0, "no request recorded");
    return c;
}

// Milliseconds of one curl process sending the recorded requests.
inline double replay_curl(const Capture& c) {
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_process({"/usr/bin/curl", "-K", c.curl_config.string()},
                               {.timeout_seconds = 600});
    const double ms = ms_since(start);
    must(r.exit_code == 0, "curl");
    return ms;
}

// Milliseconds of the sqlite3 program running the traced statements on a fresh copy of the file
// as it was before the call.
inline double replay_sqlite3(const Capture& c, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const auto copy = dir / "replay.db";
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(dir / (std::string("replay.db") + suffix));
    fs::copy_file(c.db_copy, copy);
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_process({"/bin/sh", "-c", "/usr/bin/sqlite3 \"$0\" < \"$1\" > /dev/null",
                                copy.string(), c.script.string()},
                               {.timeout_seconds = 600});
    const double ms = ms_since(start);
    if (r.exit_code != 0) fmt::print(stderr, "{}\n", r.err.substr(0, 2000));
    must(r.exit_code == 0, "sqlite3");
    return ms;
}

}  // namespace klv::bench::team
