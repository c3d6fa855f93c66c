#pragma once
// What the team benchmarks of klv_bench_team share beyond a world of their own: fresh account key
// pairs, a set-up step that must not fail, and the yardstick of a traced call: a copy of the file
// as it was before, the statements the call ran (sqlite3_trace_v2) and a curl config of the
// requests it sent, replayed by the sqlite3 program and by one curl process (keep-alive, same CA
// and headers, bearer included).

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "measure.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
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
