#pragma once
// One seeded database of 10,000 synced rows for the sync benchmarks: 6,000 servers (2,000 with
// a saved password, 500 in two-hop routes, 300 with a legacy jump host), 1,000 snippets, 500
// runbooks of 2 to 20 KiB of YAML, 400 identities and 100 key files from ssh-keygen referenced
// by servers, with the identity gate sharing identities and routes.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "models/record.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/identity_gate.hpp"

namespace klv::bench {

inline void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

struct SyncSeed {
    static constexpr int kServers = 6000, kPasswords = 2000, kRouted = 500, kJumpHosts = 300;
    static constexpr int kSnippets = 1000, kRunbooks = 500, kIdentities = 400, kKeys = 100;

    test::TempDir dir;
    test::ScopedEnv env;
    sqlite::Connection db;

    std::filesystem::path keys_dir() const { return dir.path() / "synced-keys"; }
    static std::string server_id(int i) { return fmt::format("srv-{:05}", i); }

    SyncSeed() {
        env.set("HOME", dir.path().string());
        std::filesystem::create_directories(dir.path() / "data");
        std::filesystem::create_directories(dir.path() / ".ssh");
        std::filesystem::create_directories(keys_dir());
        for (int k = 0; k < kKeys; ++k) {
            const auto path = dir.path() / ".ssh" / fmt::format("id_{:03}", k);
            auto r = test::run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                        "-C", "ops", "-f", path.string()});
            must(r.exit_code == 0, "ssh-keygen");
        }
        auto c = database::open(dir.path() / "data");
        must(c.has_value(), "open");
        db = std::move(*c);
        must(db.exec("BEGIN").has_value(), "begin");
        const std::string stamp = "2026-01-01T00:00:00.123+00:00";
        for (int i = 0; i < kIdentities; ++i)
            must(db.exec(fmt::format("INSERT INTO identities (id, name, username, auth_type, "
                                     "private_key_path, created_at, updated_at) VALUES "
                                     "('idn-{:04}', 'identity {}', 'ops', 'key', NULL, '{}', '{}')",
                                     i, i, stamp, stamp))
                     .has_value(),
                 "identity");
        for (int i = 0; i < kServers; ++i) {
            const std::string key =
                i < 1000 ? (dir.path() / ".ssh" / fmt::format("id_{:03}", i % kKeys)).string()
                         : std::string();
            must(db
                     .exec(fmt::format(
                         "INSERT INTO servers (id, name, host, port, username, protocols_json, "
                         "auth_type, private_key_path, tags_json, group_name, environment, notes, "
                         "ssh_options_json, identity_id, created_at, updated_at) VALUES ('{}', "
                         "'server {}', 'host-{}.example.net', 22, 'ops', '[\"ssh\",\"sftp\"]', "
                         "'key', '{}', '[\"web\",\"eu\"]', 'prod/eu', 'production', 'rack {}', "
                         "'{{\"forward_agent\":false,\"keepalive_secs\":30}}', {}, '{}', '{}')",
                         server_id(i), i, i, key, i % 40,
                         i % 15 == 0 ? fmt::format("'idn-{:04}'", i % kIdentities) : "NULL", stamp,
                         stamp))
                     .has_value(),
                 "server");
            if (i < kPasswords)
                must(db.exec(fmt::format("INSERT INTO credentials (id, server_id, secret_ref, "
                                         "auth_type, created_at) VALUES ('cred-{}', '{}', "
                                         "'server::{}', 'password', '{}')",
                                         i, server_id(i), server_id(i), stamp))
                         .has_value(),
                     "credential");
        }
        for (int i = 0; i < kRouted; ++i)
            for (int hop = 0; hop < 2; ++hop)
                must(db.exec(fmt::format("INSERT INTO server_route_hops (server_id, position, "
                                         "hop_server_id, updated_at) VALUES ('{}', {}, '{}', '{}')",
                                         server_id(2000 + i), hop, server_id(5990 + hop), stamp))
                         .has_value(),
                     "hop");
        for (int i = 0; i < kJumpHosts; ++i)
            must(db.exec(fmt::format("INSERT INTO jump_hosts (server_id, host, port, username, "
                                     "private_key_path, updated_at) VALUES ('{}', 'jump.example', "
                                     "22, 'ops', '', '{}')",
                                     server_id(3000 + i), stamp))
                     .has_value(),
                 "jump host");
        for (int i = 0; i < kSnippets; ++i)
            must(db.exec(fmt::format("INSERT INTO command_snippets (id, label, command, tags_json, "
                                     "created_at, updated_at) VALUES ('snip-{:04}', 'snippet {}', "
                                     "'journalctl -u app-{} --since \"1 hour ago\" | tail -n 200', "
                                     "'[\"logs\"]', '{}', '{}')",
                                     i, i, i, stamp, stamp))
                     .has_value(),
                 "snippet");
        for (int i = 0; i < kRunbooks; ++i) {
            std::string yaml = fmt::format("name: runbook {}\nsteps:\n", i);
            const std::size_t target = 2048 + static_cast<std::size_t>(i) * (18 * 1024) / kRunbooks;
            for (int step = 0; yaml.size() < target; ++step)
                yaml += fmt::format(
                    "  - name: step {}\n    command: systemctl status app-{} "
                    "--no-pager --lines=50\n",
                    step, step);
            auto st = db.prepare(
                "INSERT INTO runbooks (id, name, description, content_yaml, "
                "builtin, created_at, updated_at) VALUES (?1, ?2, 'd', ?3, 0, "
                "?4, ?4)");
            must(st.has_value(), "runbook statement");
            must(st->bind(1, fmt::format("rb-{:03}", i)).has_value() &&
                     st->bind(2, fmt::format("runbook {}", i)).has_value() &&
                     st->bind(3, yaml).has_value() && st->bind(4, stamp).has_value() &&
                     st->run().has_value(),
                 "runbook");
        }
        sync_capabilities::IdentityGate gate;
        gate.shared = true;
        gate.routes = true;
        must(database::meta_set(db, sync_capabilities::kGateKey, records::write(gate)).has_value(),
             "gate");
        must(db.exec("COMMIT").has_value(), "commit");
    }
};

}  // namespace klv::bench
