// The organisation's shared library and its API proxy against the fake account service on
// loopback TLS and a real database file, each beside the program that does the same work, in
// interleaved rounds (the medians are reported):
// - access_shared_list over a shared vault of 1,000 runbooks (8 KiB of YAML, 20 versions each)
//   and 1,000 snippets, beside the sqlite3 program selecting the same item bodies with -json and
//   jq reading them; target at most 1.2x;
// - runbooks_shared_list over the same vault beside the same pair; at most 1.2x;
// - session_recordings_shared over 200 shared recordings of 200 KB beside the sqlite3 program
//   selecting their bodies; at most 1.2x, the heap's peak growth at most twice the largest body
//   plus 1 MiB;
// - session_recording_share of a 255 KB production recording (summary, read, redaction, item,
//   queue, one sync upload) beside curl posting the same batch body plus asciinema cat of the
//   file; at most 1.3x;
// - business_request of an audit page of 100 events beside curl of the same route with the same
//   CA and bearer; target at most 1.1x;
// - the background sharing step with 100 finished production recordings to share: the longest
//   database-lock hold (seen by a prober waiting for the lock) beside one queue's, target one
//   queue; servers_list every 50 ms meanwhile, its 99th percentile at most 1.5x the idle one's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "inventory/commands/server_commands.hpp"
#include "live_heap.hpp"
#include "policy/business/business_api.hpp"
#include "recording/commands/share_commands.hpp"
#include "recording/library.hpp"
#include "recording/registry.hpp"
#include "recording/share/share.hpp"
#include "runbooks/commands/library.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/shared/shared.hpp"
#include "team/shared/versions.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/vaults.hpp"
#include "team_world.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

using bench::team::compare;
using bench::team::kAcme;
using bench::team::kRounds;
using bench::team::kUser;

struct World : bench::team::OwnerWorld {
    std::shared_ptr<session_recording::SessionRecordings> recordings =
        std::make_shared<session_recording::SessionRecordings>(dir.path() / "recordings");

    World()
        : OwnerWorld([](dispatch::CommandTable& table) {
              team_commands::register_commands(table);
              commands::business::register_commands(table);
              commands::runbooks::register_commands(table, clock::system());
              commands::recordings::register_share_commands(table);
              commands::servers::register_commands(table);
          }) {
        registry.manage(recordings);
        team_shared::install();
    }
};

World& world() {
    static World w;
    return w;
}

// About 8 KiB of YAML: one step per line, its command naming the runbook and the version.
std::string runbook_yaml(int n, int version) {
    std::string out = fmt::format("name: shared runbook {:04d}\nsteps:\n", n);
    for (int s = 0; out.size() < 8 * 1024 - 64; ++s)
        out += fmt::format(
            "  - {{name: step-{:03d}, command: 'echo runbook {:04d} version {:02d} "
            "step {:03d} of the shared library'}}\n",
            s, n, version, s);
    return out;
}

// The shared vault with its 1,000 runbooks of 20 versions and 1,000 snippets, written on this
// device; a copy of the file for sqlite3.
struct SharedVault {
    std::string id;
    std::filesystem::path copy;

    SharedVault() {
        auto& w = world();
        auto session = w.session();
        auto made = team_sync::create_vault(session, kAcme, "shared", std::nullopt);
        if (!made) return;
        id = *made;
        auto db = w.state->db.lock();
        (void)db->exec("BEGIN");
        for (int n = 0; n < 1000; ++n) {
            std::optional<sync_items::RunbookData> data;
            for (int v = 1; v <= 20; ++v) {
                auto next = team_shared::with_new_version(
                    data, fmt::format("shared runbook {:04d}", n), "kept in the shared library",
                    runbook_yaml(n, v), "ops@example.com",
                    fmt::format("2026-12-{:02d}T10:00:00Z", v), std::nullopt);
                if (next) data = std::move(*next);
            }
            (void)team_sync::write_item(*db, id, klv::uuid_v4(),
                                        team_items::TeamItem::live(std::move(*data)));
            (void)team_sync::write_item(
                *db, id, klv::uuid_v4(),
                team_items::TeamItem::live(sync_items::SnippetData{
                    fmt::format("snippet {:04d}", n),
                    fmt::format("journalctl -u web-{:04d} --since -1h | tail -n 50", n),
                    {"bench"}}));
        }
        (void)db->exec("COMMIT");
        copy = w.dir.path() / "shared-copy.db";
        (void)db->exec("VACUUM INTO '" + copy.string() + "'");
    }
};

SharedVault& shared_vault() {
    static SharedVault v;
    return v;
}

// `command` over the shared vault beside the sqlite3 program selecting `columns` of the vault's
// items matching `rest` (after the vault's own) with -json, and jq reading their bodies.
void shared_list_beside_sqlite3_and_jq(benchmark::State& state, const std::string& command,
                                       const nlohmann::json& args, const std::string& columns,
                                       const std::string& rest) {
    auto& w = world();
    auto& v = shared_vault();
    if (v.id.empty()) {
        state.SkipWithError("the shared vault could not be made");
        return;
    }
    const std::string pipeline = fmt::format(
        "/usr/bin/sqlite3 -json '{}' \"SELECT {} FROM team_vault_items WHERE vault_id = '{}'{}\" | "
        "/usr/bin/jq -c '.[] | .body | fromjson' > /dev/null",
        v.copy.string(), columns, v.id, rest);
    compare(
        state, [&] { return w.call(command, args); },
        [&] {
            return test::run_process({"/bin/bash", "-c", pipeline}).exit_code == 0;
        },
        1);
}

void BM_SharedListBesideSqlite3AndJq(benchmark::State& state) {
    shared_list_beside_sqlite3_and_jq(state, "access_shared_list", {{"orgId", kAcme}},
                                      "item_id, kind, body", " AND deleted = 0 ORDER BY item_id");
}
BENCHMARK(BM_SharedListBesideSqlite3AndJq)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_RunbooksSharedListBesideSqlite3AndJq(benchmark::State& state) {
    shared_list_beside_sqlite3_and_jq(state, "runbooks_shared_list", nlohmann::json::object(),
                                      "item_id, body", " AND kind = 'runbook' AND deleted = 0");
}
BENCHMARK(BM_RunbooksSharedListBesideSqlite3AndJq)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// This account's access vault with 200 shared recordings of about 200 KB of cast each.
struct RecordingVault {
    std::string id;
    std::filesystem::path copy;
    std::size_t largest = 0;

    RecordingVault() {
        auto& w = world();
        auto session = w.session();
        auto made = team_sync::create_vault(session, kAcme, "access", std::string(kUser));
        if (made) {
            id = *made;
        } else {
            // Made already by the sharing benchmark.
            auto db = w.state->db.lock();
            auto held = team_store::vault_for(*db, kAcme, "access", std::string(kUser));
            if (!held || !*held) return;
            id = (*held)->vault_id;
        }
        auto db = w.state->db.lock();
        (void)db->exec("BEGIN");
        for (int n = 0; n < 200; ++n) {
            team_items::RecordingData r;
            r.title = fmt::format("web-{:03d} session", n);
            r.kind = "ssh";
            r.server_name = fmt::format("web-{:03d}", n);
            r.environment = "production";
            r.started_at = fmt::format("2026-12-{:02d}T10:{:02d}:00Z", 1 + n % 27, n % 60);
            r.duration_ms = 600000;
            r.source_id = klv::uuid_v4();
            r.shared_by = "ops@example.com";
            r.shared_at = r.started_at;
            r.cast = "{\"version\": 2, \"width\": 120, \"height\": 40}\n";
            for (int e = 0; r.cast.size() < 200 * 1000; ++e)
                r.cast += fmt::format(
                    "[{}.{:03d}, \"o\", \"line {:05d} of the nightly job on "
                    "web-{:03d}: rotated, compressed, kept\\r\\n\"]\n",
                    e / 10, e % 10 * 100, e, n);
            largest = std::max(largest, r.cast.size());
            (void)team_sync::write_item(*db, id, klv::uuid_v4(),
                                        team_items::TeamItem::live(std::move(r)));
        }
        (void)db->exec("COMMIT");
        copy = w.dir.path() / "recordings-copy.db";
        (void)db->exec("VACUUM INTO '" + copy.string() + "'");
    }
};

// A production recording of web-1 of about 250 KB, as the terminal writes it: its item, with the
// metadata, just under the 255 KB a shared recording may take.
std::string write_recording(const std::string& id) {
    std::string cast =
        fmt::format(R"({{"version":2,"width":120,"height":40,"timestamp":{},"title":"web-1",)"
                    R"("x_kelvantrim":{{"session_id":"t","kind":"ssh","server_id":"s1",)"
                    R"("server_name":"web-1","environment":"production","part":1}}}})"
                    "\n",
                    std::time(nullptr) - 600);
    for (int e = 0; cast.size() < 250 * 1000; ++e)
        cast += fmt::format(
            "[{}.{:03d}, \"o\", \"line {:05d} of the deployment log on web-1: "
            "service restarted, health check passed\\r\\n\"]\n",
            e / 10, e % 10 * 100, e);
    const auto path = session_recording::recording_path(world().recordings->folder(), id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << cast;
    return path.string();
}

// `asciinema cat` on a pseudo-terminal of its own (it opens /dev/tty), its output to /dev/null.
bool asciinema_cat(const std::string& cast) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("asciinema", "asciinema", "cat", cast.c_str(), nullptr);
        ::_exit(127);
    }
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ShareRecordingBesideCurlAndAsciinema(benchmark::State& state) {
    auto& w = world();
    {
        // The document names Acme as the organisation this account's recordings are shared with.
        auto db = w.state->db.lock();
        w.store_managed_document(*db, "v1", nlohmann::json::object());
    }
    auto session = w.session();
    (void)team_sync::create_vault(session, kAcme, "access", std::string(kUser));
    // Fresh recordings for every round of ours; the first share's batch body for curl.
    std::vector<std::string> ids, files;
    for (int i = 0; i < kRounds + 1; ++i) {
        ids.push_back(klv::uuid_v4());
        files.push_back(write_recording(ids.back()));
    }
    std::size_t next = 0;
    auto ours = [&] {
        return w.call("session_recording_share", {{"recordingId", ids.at(next++)}});
    };
    if (!ours()) {
        state.SkipWithError(("the first share failed: " + w.last_failure).c_str());
        return;
    }
    std::optional<test::RecordedRequest> batch;
    for (const auto& r : w.fake.requests())
        if (r.method == "POST" && r.path.ends_with("/items/batch")) batch = r;
    if (!batch) {
        state.SkipWithError("the share uploaded nothing");
        return;
    }
    const auto body = w.dir.path() / "batch.json";
    std::ofstream(body) << batch->body;
    const std::string url = w.fake.origin() + batch->path;
    const std::string file = files.front();
    compare(
        state, ours,
        [&] {
            return test::run_process({"/usr/bin/curl", "-sS", "--fail", "-o", "/dev/null",
                                      "--cacert", w.ca.string(), "-H",
                                      "Authorization: Bearer tok-a", "-H",
                                      "Content-Type: application/json", "--data-binary",
                                      "@" + body.string(), url})
                           .exit_code == 0 &&
                   asciinema_cat(file);
        },
        1);
    state.counters["batch_kib"] = static_cast<double>(batch->body.size()) / 1024;
}
BENCHMARK(BM_ShareRecordingBesideCurlAndAsciinema)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_SharedRecordingsBesideSqlite3(benchmark::State& state) {
    auto& w = world();
    static RecordingVault v;
    if (v.id.empty()) {
        state.SkipWithError("the access vault could not be made");
        return;
    }
    const std::string sql = fmt::format(
        "SELECT item_id, body FROM team_vault_items WHERE vault_id = '{}' AND deleted = 0", v.id);
    compare(
        state, [&] { return w.call("session_recordings_shared", nlohmann::json::object()); },
        [&] {
            auto run = test::run_process({"/usr/bin/sqlite3", "-json", v.copy.string(), sql});
            return run.exit_code == 0 && !run.out.empty();
        },
        1);
    bench::PeakWatch watch;
    (void)w.call("session_recordings_shared", nlohmann::json::object());
    state.counters["heap_growth_mib"] = static_cast<double>(watch.growth()) / (1 << 20);
    state.counters["budget_mib"] = (2.0 * static_cast<double>(v.largest) + (1 << 20)) / (1 << 20);
}
BENCHMARK(BM_SharedRecordingsBesideSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_AuditPageBesideCurl(benchmark::State& state) {
    auto& w = world();
    // An audit page of 100 events, as the service would answer the Administration tab.
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < 100; ++i)
        events.push_back({{"at", fmt::format("2026-12-{:02d}T10:{:02d}:00Z", 1 + i % 28, i % 60)},
                          {"action", "member.update"},
                          {"actor", i % 2 ? "ops@example.com" : "w@example.com"},
                          {"target", fmt::format("member {}", i)},
                          {"detail", "role changed from member to admin"},
                          {"outcome", "ok"}});
    const std::string body = nlohmann::json{{"events", events}, {"next_before", "c100"}}.dump();
    const std::string path = std::string("/v1/orgs/") + kAcme + "/audit";
    w.fake.on("GET", path,
              [body](const test::RecordedRequest&) { return test::ScriptedReply{.body = body}; });
    const std::string url = w.fake.origin() + path + "?limit=100";
    compare(
        state,
        [&] {
            return w.call("business_request",
                          {{"method", "GET"}, {"path", path + "?limit=100"}, {"body", nullptr}});
        },
        [&] {
            return test::run_process({"/usr/bin/curl", "-sS", "--fail", "-o", "/dev/null",
                                      "--cacert", w.ca.string(), "-H",
                                      "Authorization: Bearer tok-a", url})
                       .exit_code == 0;
        },
        20);
}
BENCHMARK(BM_AuditPageBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

void BM_ShareStepLockAndServersList(benchmark::State& state) {
    auto& w = world();
    {
        // Acme manages this account and requires production recordings to be shared.
        auto db = w.state->db.lock();
        w.store_managed_document(*db, "v2", {{"recordings.share_required", true}});
        for (int n = 0; n < 50; ++n) {
            models::ServerInput in;
            in.name = fmt::format("step-{:02d}", n);
            in.host = fmt::format("step-{:02d}.internal", n);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh"};
            in.auth_type = "key";
            (void)database::upsert_server(*db, in);
        }
    }
    auto session = w.session();
    (void)team_sync::create_vault(session, kAcme, "access", std::string(kUser));
    std::optional<std::string> vault;
    {
        auto db = w.state->db.lock();
        auto held = team_store::vault_for(*db, kAcme, "access", std::string(kUser));
        if (held && *held) vault = (*held)->vault_id;
    }
    if (!vault) {
        state.SkipWithError("no access vault");
        return;
    }
    // One queue's hold: a recording's item built outside the lock, then stored.
    const std::string single = klv::uuid_v4();
    (void)write_recording(single);
    auto item = recording_share::item_from_recording(
        w.recordings->folder(), single, {}, "ops@example.com", std::chrono::system_clock::now());
    if (!item) {
        state.SkipWithError(("the item could not be built: " + item.error().message()).c_str());
        return;
    }
    double queue_ms = 0;
    {
        const auto t = Clock::now();
        auto db = w.state->db.lock();
        if (!recording_share::queue(*db, *vault, *item)) {
            state.SkipWithError("the queue failed");
            return;
        }
        queue_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    }
    for (int i = 0; i < 100; ++i)
        (void)write_recording(klv::uuid_v4());

    // servers_list every 50 ms for `count` calls, or while `running`; the latencies in ms.
    auto sample = [&](int count, const std::atomic<bool>* running) {
        std::vector<double> out;
        auto next = Clock::now();
        while (running ? running->load() : static_cast<int>(out.size()) < count) {
            const auto t = Clock::now();
            if (!w.call("servers_list", nlohmann::json::object())) return std::vector<double>{};
            out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
        return out;
    };
    for (auto _ : state) {
        const auto idle = sample(100, nullptr);
        std::atomic<bool> running{true};
        std::atomic<double> longest{0};
        // The prober's longest wait for the lock is (to its 0.2 ms pause) the longest hold.
        std::thread prober([&] {
            while (running) {
                const auto t = Clock::now();
                { auto db = w.state->db.lock(); }
                const double waited =
                    std::chrono::duration<double, std::milli>(Clock::now() - t).count();
                if (waited > longest) longest = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        commands::recordings::ShareStepReport report;
        double step_ms = 0;
        std::thread step([&] {
            const auto t = Clock::now();
            report = commands::recordings::share_step(*w.state, *w.recordings, kUser,
                                                      std::chrono::system_clock::now());
            step_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
            running = false;
        });
        const auto busy = sample(0, &running);
        step.join();
        prober.join();
        if (idle.empty() || busy.empty()) {
            state.SkipWithError(("servers_list failed: " + w.last_failure).c_str());
            return;
        }
        // One more queue, into the vault the step filled: what a queue holds the lock for there.
        const std::string after = klv::uuid_v4();
        (void)write_recording(after);
        auto more = recording_share::item_from_recording(
            w.recordings->folder(), after, {}, "ops@example.com", std::chrono::system_clock::now());
        if (more) {
            const auto t = Clock::now();
            auto db = w.state->db.lock();
            if (recording_share::queue(*db, *vault, *more))
                state.counters["full_vault_queue_ms"] =
                    std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        }
        state.counters["queued"] = static_cast<double>(report.queued);
        state.counters["step_ms"] = step_ms;
        state.counters["longest_hold_ms"] = longest.load();
        state.counters["one_queue_ms"] = queue_ms;
        state.counters["hold_ratio"] = longest.load() / queue_ms;
        state.counters["idle_p99_ms"] = percentile(idle, 0.99);
        state.counters["busy_p99_ms"] = percentile(busy, 0.99);
        state.counters["busy_samples"] = static_cast<double>(busy.size());
        state.counters["busy_max_ms"] = percentile(busy, 1.0);
        state.counters["p99_ratio"] = percentile(busy, 0.99) / percentile(idle, 0.99);
    }
}
BENCHMARK(BM_ShareStepLockAndServersList)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
