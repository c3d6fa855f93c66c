// Granted server access, each beside the program or the path that does the same work, in
// interleaved rounds (the medians are reported):
// - a provision through SshRunner and classify on a namespace server (its own /etc and /home),
//   beside ssh with the same key and options running /bin/sh -s fed the same wrapped text; at most
//   1.05x and 30 ms more; the accounts listing on that server with 500 accounts, the same bounds;
// - generate_member_key beside ssh-keygen -q -t ed25519 -N "" run directly, at most 1.1x, and the
//   longest wait for the database lock while it runs beside the recording step alone;
// - the first materialisation of 500 grants over three organisations beside 500 server_save
//   commands through the dispatcher saving the same profiles, at most 1.2x; a steady run over the
//   same 500 (nothing changed) writing no row, and servers_list called during it beside the same
//   call idle (at most 1.5x); the heap's peak while the 500 are first written (at most 8 MiB).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "inventory/commands/server_commands.hpp"
#include "inventory/host_identity/known_hosts.hpp"
// team_bench.cpp counts the heap; this file only reads it.
#define KLV_LIVE_HEAP_WATCH_ONLY
#include "live_heap.hpp"
#include "measure.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "team/access/keygen.hpp"
#include "team/access/materialize.hpp"
#include "team/access/member_keys.hpp"
#include "team/access/runner.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/server_access/report.hpp"
#include "team/server_access/script.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

constexpr int kAccessRounds = 7;
constexpr const char* kGrantId = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kMemberId = "b0000000-0000-4000-8000-000000000002";

// The namespace server, reached as its sudo login, known to the application's host store.
struct AccessWorld {
    test::TempDir dir;
    std::optional<test::Sshd> sshd;
    models::Server server;
    std::string member_key;
    std::string why_not;

    AccessWorld() {
        if (auto why = test::Sshd::test_accounts_unavailable()) {
            why_not = *why;
            return;
        }
        test::SshdOptions o;
        o.private_system = true;
        sshd.emplace(o);
        host_identity::testing::forget_path();
        test::write_file(dir.path() / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd->port()) + " " +
                             test::read_file(sshd->dir() / "hostkey.pub"),
                         0600);
        (void)host_identity::init(dir.path() / "known_hosts");
        server.id = klv::uuid_v4();
        server.name = "web-1";
        server.host = sshd->host();
        server.port = sshd->port();
        server.username = sshd->user();
        server.protocols = {"ssh"};
        server.auth_type = "key";
        server.private_key_path = sshd->user_key().string();
        const auto key = dir.path() / "member";
        test::run_process(
            {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
        std::string text = test::read_file(key.string() + ".pub");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        member_key = server_access::normalize_member_key(text).value_or("");
    }
    // Ours: the application's runner and judge.
    bool ours(const std::vector<std::string>& args, std::size_t records) const {
        auto run = team_access::SshRunner{}.run(server, server_access::wrap(args, true));
        if (!run) return false;
        const auto judged = server_access::classify(*run);
        const auto* report = std::get_if<server_access::ScriptReport>(&judged);
        return report && report->records.size() == records;
    }
    // Theirs: ssh with the same key and options, the same text on its standard input.
    bool theirs(const std::vector<std::string>& args) const {
        auto argv = sshd->ssh_args();
        argv.insert(argv.end(),
                    {"-o", "BatchMode=yes", sshd->user() + "@" + sshd->host(), "/bin/sh -s"});
        test::ProcessOptions o;
        o.stdin_data = server_access::wrap(args, true);
        const auto r = test::run_process(argv, o);
        return r.exit_code == 0 && r.out.find("KLV_OK") != std::string::npos;
    }
    bool root(const std::string& command) const {
        auto argv = sshd->ssh_args();
        argv.insert(argv.end(), {"-o", "BatchMode=yes", "root@" + sshd->host(), command});
        return test::run_process(argv).exit_code == 0;
    }
};

AccessWorld& access_world() {
    static AccessWorld w;
    return w;
}

void ours_beside_theirs(benchmark::State& state, const std::function<bool()>& ours,
                        const std::function<bool()>& theirs) {
    for (auto _ : state) {
        std::vector<double> a, b;
        for (int r = 0; r < kAccessRounds; ++r) {
            auto start = Clock::now();
            if (!ours()) {
                state.SkipWithError("our run failed");
                return;
            }
            a.push_back(bench::ms_since(start));
            start = Clock::now();
            if (!theirs()) {
                state.SkipWithError("their run failed");
                return;
            }
            b.push_back(bench::ms_since(start));
        }
        state.counters["ours_ms"] = bench::median(a);
        state.counters["theirs_ms"] = bench::median(b);
        state.counters["ratio"] = bench::median(a) / bench::median(b);
        state.counters["extra_ms"] = bench::median(a) - bench::median(b);
    }
}

void BM_AccessProvisionBesideSsh(benchmark::State& state) {
    auto& w = access_world();
    if (!w.sshd) {
        state.SkipWithError(w.why_not.c_str());
        return;
    }
    // Provisioning again changes nothing, so every round does the same work.
    const std::vector<std::string> args = {"provision", kGrantId, "klv-alice",
                                           "created",   "user",   w.member_key};
    if (!w.ours(args, 1)) {
        state.SkipWithError("the first provision failed");
        return;
    }
    ours_beside_theirs(
        state, [&] { return w.ours(args, 1); }, [&] { return w.theirs(args); });
}
BENCHMARK(BM_AccessProvisionBesideSsh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_AccessAccountsBesideSsh(benchmark::State& state) {
    auto& w = access_world();
    if (!w.sshd) {
        state.SkipWithError(w.why_not.c_str());
        return;
    }
    // 500 accounts in all: root, the logins and the provisioned one, the rest added here.
    static const bool filled = w.root(
        "n=$(awk -F: '$1 == \"root\" || ($3 >= 1000 && $3 != 65534)' /etc/passwd | wc -l); "
        "for i in $(seq 1 $((500 - n))); do echo \"klv-many$i:x:$((70000 + i)):100::/nonexistent:"
        "/bin/false\"; done >>/etc/passwd");
    if (!filled) {
        state.SkipWithError("the accounts could not be added");
        return;
    }
    const std::vector<std::string> args = {"accounts"};
    ours_beside_theirs(
        state, [&] { return w.ours(args, 500); }, [&] { return w.theirs(args); });
}
BENCHMARK(BM_AccessAccountsBesideSsh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// An application state of its own: the database, its lock and the dispatcher.
struct StateWorld {
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::open_app_state(dir);
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::unique_ptr<dispatch::Dispatcher> dispatcher;

    StateWorld() {
        test::set_locked(*state, false);
        registry.manage(state);
        dispatch::CommandTable table;
        commands::servers::register_commands(table);
        dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(table), registry, &runtime);
    }
    bool call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        test::Sent sent;
        (*dispatcher)(test::make_call(name, args, sent));
        auto outcome = sent.wait(std::chrono::seconds(60));
        if (outcome && !outcome->ok) failed_reply = outcome->json;
        return outcome && outcome->ok;
    }
    std::string failed_reply;
    // The longest wait for the database lock while `work` runs, from a thread that keeps taking it.
    double longest_lock_wait(const std::function<bool()>& work, bool& ok) {
        std::atomic<bool> done{false};
        double longest = 0;
        std::thread waiter([&] {
            while (!done) {
                const auto start = Clock::now();
                { auto db = state->db.lock(); }
                longest = std::max(longest, bench::ms_since(start));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        ok = work();
        done = true;
        waiter.join();
        return longest;
    }
};

void BM_MemberKeyBesideSshKeygen(benchmark::State& state) {
    StateWorld w;
    const auto keys = w.dir.path() / "keys";
    const team_access::SshKeygen keygen;
    int n = 0;
    auto ours = [&] {
        const std::string org = fmt::format("{:08d}-0000-4000-8000-00000000000c", ++n);
        return team_access::generate_member_key(w.state->db, keys, org, keygen).has_value();
    };
    auto theirs = [&] {
        const auto file = w.dir.path() / fmt::format("direct-{}", ++n);
        return test::run_process(
                   {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file.string()})
                   .exit_code == 0;
    };
    ours_beside_theirs(state, ours, theirs);
    // The lock is taken only for the recording step: the longest wait beside that step alone
    // (the whole call less ssh-keygen's own run, measured on its own in the same round).
    std::vector<double> waits, recording;
    for (int r = 0; r < kAccessRounds; ++r) {
        bool ok = false;
        auto start = Clock::now();
        waits.push_back(w.longest_lock_wait(ours, ok));
        const double whole = bench::ms_since(start);
        start = Clock::now();
        const bool made = keygen.generate(w.dir.path() / "alone", "k").has_value();
        const double alone = bench::ms_since(start);
        if (!ok || !made) {
            state.SkipWithError("a key could not be made");
            return;
        }
        recording.push_back(std::max(0.0, whole - alone));
    }
    state.counters["lock_wait_max_ms"] = bench::median(waits);
    state.counters["recording_ms"] = bench::median(recording);
}
BENCHMARK(BM_MemberKeyBesideSshKeygen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 500 grants over three organisations, each with its server copy in the member's access vault.
struct GrantWorld : StateWorld {
    static constexpr int kGrants = 500;
    std::map<std::string, std::string> org_names;
    std::vector<nlohmann::json> inputs;  // the same profiles as server_save input
    std::string last_error;

    GrantWorld() {
        auto db = state->db.lock();
        (void)db->exec("BEGIN");
        for (int o = 0; o < 3; ++o) {
            const std::string org = fmt::format("c0000000-0000-4000-8000-00000000000{}", o);
            const std::string vault = fmt::format("f0000000-0000-4000-8000-00000000000{}", o);
            org_names[org] = fmt::format("Org {}", o);
            team_store::TeamVault v;
            v.vault_id = vault;
            v.org_id = org;
            v.purpose = "access";
            v.subject_user_id = kMemberId;
            v.role = "writer";
            v.key_epoch = 1;
            (void)team_store::upsert_vault(*db, v);
            const std::string key_path = (dir.path() / fmt::format("org-{}", o)).string();
            const team_store::OrgMemberKey key{
                org, klv::uuid_v4(), key_path, "ssh-ed25519 AAAA", "SHA256:x", std::nullopt};
            (void)team_store::save_member_key(*db, key);
        }
        for (int i = 0; i < kGrants; ++i) {
            const int o = i % 3;
            const std::string vault = fmt::format("f0000000-0000-4000-8000-00000000000{}", o);
            const std::string ref = klv::uuid_v4(), grant = klv::uuid_v4();
            team_items::OrgServerData s;
            s.name = fmt::format("granted {:03d}", i);
            s.host = fmt::format("srv-{:03d}.example.internal", i);
            s.port = 22;
            s.username = fmt::format("klv-u{:03d}", i);
            s.protocols = {"ssh"};
            s.tags = {"bench"};
            s.environment = "production";
            (void)team_sync::write_item(*db, vault, ref, team_items::TeamItem::live(s));
            (void)team_sync::write_item(
                *db, vault, grant,
                team_items::TeamItem::live(team_items::AccessGrantData{
                    grant, ref, s.username, server_access::AccountMode::created,
                    server_access::LinuxLevel::user, false}));
            inputs.push_back(
                {{"name", s.name},
                 {"host", s.host},
                 {"port", s.port},
                 {"username", s.username},
                 {"protocols", s.protocols},
                 {"tags", s.tags},
                 {"environment", s.environment},
                 {"group_name", org_names[fmt::format("c0000000-0000-4000-8000-00000000000{}", o)]},
                 {"auth_type", "key"},
                 {"private_key_path", (dir.path() / fmt::format("org-{}", o)).string()}});
        }
        (void)db->exec("COMMIT");
    }
    bool materialize(team_access::MaterializeResult* out = nullptr) {
        auto db = state->db.lock();
        auto got = team_access::materialize(*db, kMemberId, org_names);
        if (!got || got->managed != kGrants) {
            last_error = got ? fmt::format("{} of {} managed", got->managed, kGrants)
                             : got.error().display();
            return false;
        }
        if (out) *out = *got;
        return true;
    }
    void clear() {
        auto db = state->db.lock();
        (void)db->exec("DELETE FROM servers");
    }
};

void BM_MaterializeBesideServerSave(benchmark::State& state) {
    GrantWorld w;
    for (auto _ : state) {
        std::vector<double> ours, theirs;
        for (int r = 0; r < kAccessRounds; ++r) {
            w.clear();
            auto start = Clock::now();
            const bool made = w.materialize();
            ours.push_back(bench::ms_since(start));
            w.clear();
            start = Clock::now();
            bool saved = true;
            for (const auto& in : w.inputs)
                saved = saved && w.call("server_save", {{"input", in}});
            theirs.push_back(bench::ms_since(start));
            if (!made || !saved) {
                w.last_error = made ? "server_save failed: " + w.failed_reply : w.last_error;
                state.SkipWithError(w.last_error.c_str());
                return;
            }
        }
        state.counters["ours_ms"] = bench::median(ours);
        state.counters["theirs_ms"] = bench::median(theirs);
        state.counters["ratio"] = bench::median(ours) / bench::median(theirs);
    }

    // The heap while the 500 are first written.
    w.clear();
    {
        bench::PeakWatch watch;
        (void)w.materialize();
        state.counters["heap_growth_mib"] = static_cast<double>(watch.growth()) / (1 << 20);
    }

    // A steady run writes no row; servers_list during it beside the same call idle.
    auto list_ms = [&] {
        const auto start = Clock::now();
        return w.call("servers_list") ? bench::ms_since(start) : -1.0;
    };
    std::vector<double> idle;
    for (int i = 0; i < 50; ++i)
        idle.push_back(list_ms());
    {
        auto db = w.state->db.lock();
        (void)db->exec("UPDATE servers SET updated_at = 'then'");
    }
    // One run at a time, as a pass makes it; a second thread calls servers_list, spaced out so
    // that the calls fall anywhere in the run, and keeps those that started during it.
    std::vector<double> steady, busy;
    team_access::MaterializeResult result;
    for (int r = 0; r < 3 * kAccessRounds; ++r) {
        std::atomic<bool> running{true};
        std::vector<std::pair<Clock::time_point, double>> calls;
        std::thread caller([&] {
            while (running) {
                const auto at = Clock::now();
                calls.emplace_back(at, list_ms());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        const auto begun = Clock::now();
        const bool ok = w.materialize(&result) && !result.wrote;
        const auto ended = Clock::now();
        steady.push_back(std::chrono::duration<double, std::milli>(ended - begun).count());
        running = false;
        caller.join();
        if (!ok) {
            state.SkipWithError("the steady run wrote");
            return;
        }
        std::vector<double> during;
        for (const auto& [at, ms] : calls)
            if (at >= begun && at < ended) during.push_back(ms);
        busy.insert(busy.end(), during.begin(), during.end());
    }
    std::int64_t written = -1;
    {
        auto db = w.state->db.lock();
        written =
            db->query_int64("SELECT count(*) FROM servers WHERE updated_at != 'then'").value_or(-1);
    }
    state.counters["steady_ms"] = bench::median(steady);
    state.counters["steady_rows_written"] = static_cast<double>(written);
    state.counters["servers_list_idle_ms"] = bench::median(idle);
    state.counters["servers_list_busy_ms"] = bench::median(busy);
    state.counters["servers_list_ratio"] = bench::median(busy) / bench::median(idle);
    state.counters["servers_list_calls_during"] = static_cast<double>(busy.size());
}
BENCHMARK(BM_MaterializeBesideServerSave)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
