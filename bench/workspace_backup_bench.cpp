// The workspace backup on one large workspace in a real database file (2,000 servers in 200
// folders, 300 identities, 500 runbooks, 2,000 snippets, 1,000 tunnels with policies, 500 alert
// rules, 200 TLS checks), each measure interleaved with its peer in the same run, medians:
// - the export command beside `tar | gpg --symmetric` of the data folder (target: at most 1.5x);
// - the export with its key derived once beforehand beside `tar | age -r` (target: at most 1.0x),
//   each started with the filesystem's write-back at rest (settle), and the key derivation alone
//   beside the argon2 program with the same costs (at most 1.1x);
// - the import command into an empty workspace beside sqlite3 replaying a .dump of the same
//   tables into an empty database (target: at most 2.0x), with and without the derivation;
// - the database lock: the snapshot beside `sqlite3 -json` selecting the same tables (at most
//   1.5x) and the restore beside the dump's replay (at most 2.0x);
// - servers_list every 50 ms during an import over the workspace beside the same calls idle
//   (target: p99 within 1.5x, never more than 50 ms of waiting);
// - peak resident growth of an export and of an import (VmHWM after clear_refs), beside the
//   bounds 256 MiB + 3x the document and 256 MiB + 4x the file.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "busy_idle.hpp"
#include "inventory/backup/commands/commands.hpp"
#include "inventory/backup/file_format.hpp"
#include "inventory/backup/restore.hpp"
#include "inventory/backup/snapshot.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/identities.hpp"
#include "inventory/route.hpp"
#include "measure.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/tunnel_policies.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vault_crypto/passphrase.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = klv::vault_crypto;
using klv::bench::median;
using klv::bench::ms_since;
using klv::bench::reset_peak;
using klv::bench::rss_kib;
using klv::bench::vm_hwm_kib;
using Clock = std::chrono::steady_clock;

constexpr const char* kPass = "correct horse battery staple";
// The tables a backup reads and writes, for the sqlite3 peers.
constexpr const char* kTables =
    "servers identities server_identity_links group_defaults jump_hosts server_route_hops "
    "runbooks command_snippets alert_rules tunnels tunnel_policies tls_checks app_settings";

void must(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

klv::test::ProcessResult shell(const std::string& script,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    klv::test::ProcessOptions options;
    options.env = std::move(env);
    options.timeout_seconds = 300;
    return klv::test::run_process({"/bin/sh", "-c", script}, options);
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find(' ', at), text.size());
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The filesystem's write-back brought to rest, untimed, before each half of a measure that
// writes a file. age replaces its output by truncation, so ext4 starts writing the ~40 MiB back
// as it closes it; the export's fsync (which the rename into place needs) commits the journal,
// and in ordered mode that commit waits for those blocks: without this the export paid for the
// peer's unsynced output of the round before.
void settle(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::syncfs(fd);
        ::close(fd);
    }
}

// The large workspace, built once for every benchmark.
struct World {
    klv::test::TempDir home;
    klv::test::ScopedEnv env;
    klv::vault::platform::ScopedMemoryKeyring keyring;
    fs::path data;
    std::shared_ptr<klv::AppState> state;
    fs::path dump;
    std::string tables_present;

    World() {
        env.set("HOME", home.path().string());
        env.set("GNUPGHOME", (home / "gnupg").string());
        fs::create_directories(home / "gnupg");
        fs::permissions(home / "gnupg", fs::perms::owner_all);
        data = home / "data";
        fs::create_directories(data);
        auto c = klv::database::open(data);
        must(c.has_value(), "open");
        state = std::make_shared<klv::AppState>(std::move(*c), false);
        state->app_lock.status()->locked = false;
        seed();
        // The dump of the same tables, replayed by the peers.
        dump = home / "tables.sql";
        std::string present;
        for (const auto& t : words(kTables)) {
            auto db = state->db.lock();
            auto n = db->query_int64(fmt::format(
                "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='{}'", t));
            if (n && *n == 1) present += (present.empty() ? "" : " ") + t;
        }
        tables_present = present;
        auto r = shell(fmt::format("sqlite3 {} '.dump {}' > {}", quoted(data / "kelvantrim.db"),
                                   tables_present, quoted(dump)));
        must(r.exit_code == 0, "dump: " + r.err);
    }

    void seed() {
        auto db = state->db.lock();
        for (int f = 0; f < 200; ++f) {
            klv::group_defaults::GroupDefaults g;
            g.group_name = fmt::format("site-{:03}", f);
            g.username = "ops";
            g.port = 22;
            must(klv::group_defaults::save(*db, g).has_value(), "folder");
        }
        for (int i = 0; i < 300; ++i) {
            klv::identities::IdentityInput in{fmt::format("id-{:04}", i),
                                              fmt::format("identity {}", i),
                                              "deploy",
                                              "key",
                                              fmt::format("/home/ops/.ssh/deploy_{}", i),
                                              {}};
            must(klv::identities::upsert(*db, *in.id, in).has_value(), "identity");
        }
        for (int i = 0; i < 2000; ++i) {
            klv::models::ServerInput in;
            in.id = fmt::format("srv-{:05}", i);
            in.name = fmt::format("server-{:05}", i);
            in.host = fmt::format("10.1.{}.{}", i / 250, i % 250);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh", "sftp"};
            in.auth_type = "key";
            in.private_key_path = "/home/ops/.ssh/id_ed25519";
            in.tags = {"prod", "eu"};
            in.notes = "rack 4, row " + std::to_string(i % 40);
            in.group_name = fmt::format("site-{:03}", i % 200);
            must(klv::database::upsert_server(*db, in).has_value(), "server");
            if (i % 2 == 0)
                must(klv::identities::set_links(
                         *db, *in.id,
                         klv::identities::ServerLinks{fmt::format("id-{:04}", i % 300), {}})
                         .has_value(),
                     "link");
        }
        // Every tenth server goes through the bastion of its folder.
        for (int i = 200; i < 2000; i += 10)
            must(klv::route::store(*db, fmt::format("srv-{:05}", i),
                                   {fmt::format("srv-{:05}", i % 200)}, false)
                     .has_value(),
                 "route");
        for (int i = 0; i < 500; ++i) {
            const std::string yaml = fmt::format(
                "name: Runbook {0}\nsteps:\n  - name: disk\n    command: df -h\n"
                "  - name: restart\n    command: systemctl restart app-{0}\n",
                i);
            must(klv::database::save_runbook_from(*db, fmt::format("Runbook {}", i), "bench", yaml,
                                                  fmt::format("rb-{:04}", i),
                                                  klv::runbook_versions::VersionSource::save)
                     .has_value(),
                 "runbook");
        }
        for (int i = 0; i < 2000; ++i)
            must(klv::database::save_command_snippet(*db,
                                                     {fmt::format("sn-{:05}", i),
                                                      fmt::format("snippet {}", i),
                                                      fmt::format("journalctl -u app-{} -n 100", i),
                                                      {"ops"}})
                     .has_value(),
                 "snippet");
        for (int i = 0; i < 1000; ++i) {
            klv::models::Tunnel t;
            t.id = fmt::format("tu-{:04}", i);
            t.server_id = fmt::format("srv-{:05}", i);
            t.type = "local";
            t.local_host = "127.0.0.1";
            t.local_port = static_cast<std::uint16_t>(20000 + i);
            t.remote_host = "db.internal";
            t.remote_port = 5432;
            t.status = "stopped";
            must(klv::database::restore_tunnel(*db, t).has_value(), "tunnel");
            must(klv::operations::save_tunnel_policy(*db, {t.id, false, true, 30}).has_value(),
                 "policy");
        }
        for (int i = 0; i < 500; ++i) {
            klv::operations::alerts::AlertRuleInput in{fmt::format("ar-{:04}", i),
                                                       fmt::format("srv-{:05}", i),
                                                       "cpu_percent",
                                                       "gte",
                                                       90,
                                                       3,
                                                       300,
                                                       true,
                                                       std::nullopt};
            must(klv::operations::alerts::save_alert_rule(*db, in).has_value(), "alert rule");
        }
        for (int i = 0; i < 200; ++i)
            must(klv::tls_checks::insert(
                     *db, {fmt::format("srv-{:05}", i), fmt::format("web{}.example", i), 443,
                           std::nullopt, false})
                     .has_value(),
                 "tls check");
    }

    // An empty workspace of its own, for one import.
    std::shared_ptr<klv::AppState> empty(const std::string& name) {
        const auto folder = home / name;
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto c = klv::database::open(folder);
        must(c.has_value(), "open empty");
        auto made = std::make_shared<klv::AppState>(std::move(*c), false);
        made->app_lock.status()->locked = false;
        return made;
    }
};

World& world() {
    static auto* w = new World;
    return *w;
}

// The key of every version 3 file, derived once, for the measures that leave the derivation out.
void fixed_derivation(bool on) {
    if (!on) {
        klv::workspace_backup::testing::set_derivation({});
        return;
    }
    static const vc::Key32 key = [] {
        auto params = vc::passphrase::Argon2Params::generate();
        must(params.has_value(), "params");
        auto k = vc::passphrase::derive_passphrase_kek(kPass, *params);
        must(k.has_value(), "derive");
        return *k;
    }();
    klv::workspace_backup::testing::set_derivation(
        [](std::string_view, const vc::passphrase::Argon2Params&) -> vc::CryptoResult<vc::Key32> {
            return key;
        });
}

void BM_ExportBesideTarGpg(benchmark::State& state) {
    auto& w = world();
    fixed_derivation(false);
    const auto out = w.home / "export.klvbackup";
    std::ofstream(w.home / "pass") << kPass;
    const std::string gpg = fmt::format(
        "tar -C {} -cf - . | gpg --batch --yes --pinentry-mode loopback --passphrase-fd 3 "
        "--symmetric --cipher-algo AES256 --s2k-count 65011712 -o {} 3<{}",
        quoted(w.data), quoted(w.home / "tar.gpg"), quoted(w.home / "pass"));
    std::vector<double> ours, peer, growth;
    for (auto _ : state) {
        const long before = rss_kib();
        reset_peak();
        auto t = Clock::now();
        auto written =
            klv::commands::backup::workspace_backup_export(*w.state, out.string(), kPass);
        ours.push_back(ms_since(t));
        growth.push_back(static_cast<double>(vm_hwm_kib() - before) / 1024.0);
        if (!written) {
            state.SkipWithError(written.error().message().c_str());
            return;
        }
        t = Clock::now();
        auto r = shell(gpg);
        peer.push_back(ms_since(t));
        if (r.exit_code != 0) {
            state.SkipWithError(("gpg failed: " + r.err).c_str());
            return;
        }
    }
    std::size_t document = 0;
    {
        auto db = w.state->db.lock();
        auto snap = klv::workspace_backup::snapshot(*db);
        must(snap.has_value(), "snapshot");
        document = klv::workspace_backup::write_document(*snap).size();
    }
    state.counters["ours_ms"] = median(ours);
    state.counters["tar_gpg_ms"] = median(peer);
    state.counters["ratio"] = median(ours) / median(peer);
    state.counters["document_mib"] = static_cast<double>(document) / 1048576.0;
    state.counters["file_mib"] = static_cast<double>(fs::file_size(out)) / 1048576.0;
    state.counters["peak_growth_mib"] = median(growth);
    state.counters["growth_bound_mib"] = 256.0 + 3.0 * static_cast<double>(document) / 1048576.0;
}
BENCHMARK(BM_ExportBesideTarGpg)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportWithoutDerivationBesideTarAge(benchmark::State& state) {
    auto& w = world();
    auto keygen = shell(fmt::format("age-keygen -o {} 2>&1", quoted(w.home / "age.key")));
    const auto at = keygen.out.find("age1");
    if (keygen.exit_code != 0 || at == std::string::npos) {
        state.SkipWithError(("age-keygen failed: " + keygen.out).c_str());
        return;
    }
    const std::string recipient = keygen.out.substr(at, keygen.out.find_first_of("\r\n", at) - at);
    const std::string age = fmt::format("tar -C {} -cf - . | age -r {} -o {}", quoted(w.data),
                                        recipient, quoted(w.home / "tar.age"));
    fixed_derivation(true);
    const auto out = w.home / "fast.klvbackup";
    std::vector<double> ours, peer;
    for (auto _ : state) {
        settle(w.home.path());
        auto t = Clock::now();
        auto written =
            klv::commands::backup::workspace_backup_export(*w.state, out.string(), kPass);
        ours.push_back(ms_since(t));
        if (!written) {
            state.SkipWithError(written.error().message().c_str());
            break;
        }
        settle(w.home.path());
        t = Clock::now();
        auto r = shell(age);
        peer.push_back(ms_since(t));
        if (r.exit_code != 0) {
            state.SkipWithError(("age failed: " + r.err).c_str());
            break;
        }
    }
    fixed_derivation(false);
    state.counters["ours_ms"] = median(ours);
    state.counters["tar_age_ms"] = median(peer);
    state.counters["ratio"] = median(ours) / median(peer);
}
BENCHMARK(BM_ExportWithoutDerivationBesideTarAge)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_KeyDerivationBesideArgon2(benchmark::State& state) {
    auto& w = world();
    auto params = vc::passphrase::Argon2Params::generate();
    must(params.has_value(), "params");
    // The argon2 program takes the salt as text: the same 16 bytes, printable, on both sides.
    for (std::size_t i = 0; i < params->salt.size(); ++i)
        params->salt[i] = static_cast<std::uint8_t>('a' + i);
    const std::string salt(params->salt.begin(), params->salt.end());
    int log2_memory = 0;
    while ((1u << (log2_memory + 1)) <= params->memory_kib)
        ++log2_memory;
    const std::string argon2 =
        fmt::format("printf %s '{}' | argon2 '{}' -id -m {} -t {} -p {} -l 32 -r", kPass, salt,
                    log2_memory, params->iterations, params->parallelism);
    std::vector<double> ours, peer;
    std::string ours_hex, peer_hex;
    for (auto _ : state) {
        auto t = Clock::now();
        auto key = vc::passphrase::derive_passphrase_kek(kPass, *params);
        ours.push_back(ms_since(t));
        must(key.has_value(), "derive");
        ours_hex.clear();
        for (auto b : *key)
            ours_hex += fmt::format("{:02x}", b);
        t = Clock::now();
        auto r = shell(argon2);
        peer.push_back(ms_since(t));
        if (r.exit_code != 0) {
            state.SkipWithError(("argon2 failed: " + r.err).c_str());
            return;
        }
        peer_hex = r.out.substr(0, 64);
    }
    // The same costs give the same key: the passphrase here is already in NFC.
    if (ours_hex != peer_hex) state.SkipWithError("the derived keys differ from argon2's");
    state.counters["ours_ms"] = median(ours);
    state.counters["argon2_ms"] = median(peer);
    state.counters["ratio"] = median(ours) / median(peer);
    state.counters["memory_mib"] = params->memory_kib / 1024.0;
    (void)w;
}
BENCHMARK(BM_KeyDerivationBesideArgon2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The import of one export into a fresh empty workspace each round, beside the dump's replay
// into a fresh empty database; range(0) 1 derives the key as a real import does, 0 leaves it out.
void BM_ImportBesideSqliteReplay(benchmark::State& state) {
    auto& w = world();
    const bool derive = state.range(0) == 1;
    fixed_derivation(!derive);
    const auto file = w.home / (derive ? "import.klvbackup" : "import-fast.klvbackup");
    must(klv::commands::backup::workspace_backup_export(*w.state, file.string(), kPass).has_value(),
         "export for the import");
    std::vector<double> ours, peer, growth;
    int round = 0;
    for (auto _ : state) {
        auto target = w.empty(fmt::format("import-{}", round));
        const auto replay = w.home / fmt::format("replay-{}.db", round++);
        fs::remove(replay);
        const long before = rss_kib();
        reset_peak();
        auto t = Clock::now();
        auto report = klv::commands::backup::workspace_backup_import(*target, file.string(), kPass);
        ours.push_back(ms_since(t));
        growth.push_back(static_cast<double>(vm_hwm_kib() - before) / 1024.0);
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            break;
        }
        t = Clock::now();
        auto r = shell(fmt::format("sqlite3 {} < {}", quoted(replay), quoted(w.dump)));
        peer.push_back(ms_since(t));
        if (r.exit_code != 0) {
            state.SkipWithError(("sqlite3 failed: " + r.err).c_str());
            break;
        }
    }
    fixed_derivation(false);
    state.counters["ours_ms"] = median(ours);
    state.counters["sqlite3_replay_ms"] = median(peer);
    state.counters["ratio"] = median(ours) / median(peer);
    state.counters["file_mib"] = static_cast<double>(fs::file_size(file)) / 1048576.0;
    state.counters["peak_growth_mib"] = median(growth);
    state.counters["growth_bound_mib"] =
        256.0 + 4.0 * static_cast<double>(fs::file_size(file)) / 1048576.0;
}
BENCHMARK(BM_ImportBesideSqliteReplay)
    ->ArgNames({"derive"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// servers_list every 50 ms on the large workspace while a backup of it is imported over it (each
// record replaced by its own copy, in one transaction), beside the same calls with nothing
// running (bench/busy_idle.hpp).
void BM_ImportLockAndServersList(benchmark::State& state) {
    auto& w = world();
    fixed_derivation(true);
    const auto file = w.home / "over-itself.klvbackup";
    must(klv::commands::backup::workspace_backup_export(*w.state, file.string(), kPass).has_value(),
         "export for the import over the workspace");
    klv::bench::BusyIdle lists;
    for (auto _ : state)
        lists.run(w.state->db, std::chrono::milliseconds(1500), [&] {
            auto report =
                klv::commands::backup::workspace_backup_import(*w.state, file.string(), kPass);
            must(report.has_value(), "the import over the workspace");
        });
    fixed_derivation(false);
    lists.report(state);
}
BENCHMARK(BM_ImportLockAndServersList)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the database lock is held for: the snapshot beside sqlite3 -json reading the same tables,
// and the restore into an empty store beside the dump's replay.
void BM_LockHeldBesideSqlite(benchmark::State& state) {
    auto& w = world();
    std::string selects;
    for (const auto& t : words(w.tables_present))
        selects += fmt::format("SELECT * FROM {};", t);
    const std::string json =
        fmt::format("sqlite3 -json {} '{}' > /dev/null", quoted(w.data / "kelvantrim.db"), selects);
    klv::workspace_backup::WorkspaceBackup doc;
    std::vector<double> snap, read, restore, replay;
    int round = 0;
    for (auto _ : state) {
        {
            auto db = w.state->db.lock();
            auto t = Clock::now();
            auto s = klv::workspace_backup::snapshot(*db);
            snap.push_back(ms_since(t));
            must(s.has_value(), "snapshot");
            doc = std::move(*s);
        }
        auto t = Clock::now();
        auto r = shell(json);
        read.push_back(ms_since(t));
        must(r.exit_code == 0, "sqlite3 -json: " + r.err);
        auto target = w.empty(fmt::format("restore-{}", round));
        {
            auto db = target->db.lock();
            t = Clock::now();
            auto report = klv::workspace_backup::restore(*db, doc);
            restore.push_back(ms_since(t));
            must(report.has_value(), "restore");
        }
        const auto file = w.home / fmt::format("lock-replay-{}.db", round++);
        fs::remove(file);
        t = Clock::now();
        r = shell(fmt::format("sqlite3 {} < {}", quoted(file), quoted(w.dump)));
        replay.push_back(ms_since(t));
        must(r.exit_code == 0, "replay: " + r.err);
    }
    state.counters["snapshot_ms"] = median(snap);
    state.counters["sqlite3_json_ms"] = median(read);
    state.counters["snapshot_ratio"] = median(snap) / median(read);
    state.counters["restore_ms"] = median(restore);
    state.counters["sqlite3_replay_ms"] = median(replay);
    state.counters["restore_ratio"] = median(restore) / median(replay);
}
BENCHMARK(BM_LockHeldBesideSqlite)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
