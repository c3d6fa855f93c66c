// Multi-host runs and host comparison beside the programs an operator would use instead, in the
// same run, taking turns, on 50 saved servers over 10 loopback sshd instances (five profiles
// each) with one key and one known-hosts file:
// - 50 hosts at concurrency 8, `uname -n`, no rolling, through the engine with its store into a
//   SQLite file and its events counted, beside `parallel-ssh -p 8` and GNU `parallel -j 8 ssh`
//   with the same options and key; counters: the three medians, ratio_pssh (ours / pssh) and an
//   estimate of one host's time at eight in flight;
// - cancel of 8 hosts in `sleep 600`: from the cancel to the run's return, median and p95, and
//   the time until the last remote sleep is gone;
// - 50 hosts each printing 4 MiB on each stream in batches of 10: each report's store and event,
//   median, the largest event and the growth of the process's peak resident size (VmHWM after
//   clear_refs; target: at most 128 MiB: 184 MiB while glibc's mmap threshold moved, 48 MiB with
//   it fixed, measured in turn on a machine at a load of about 50);
// - 50 hosts each printing 1 KiB on each stream: the same growth (target: at most 64 MiB;
//   measured 0.1 to 0.3 MiB);
// - the runs list's reading of 200 stored runs of 50 hosts with 4 KiB outputs (the rows read,
//   their results read back and masked), beside sqlite3 reading the same rows;
// - host_compare::parse of an output with 2,000 units and 2,000 socket rows;
// - host_compare of five hosts with 10 packages, 10 kernel parameters and 10 files through the
//   command (the real dispatcher and lock gate over a real AppState), beside `parallel-ssh -p 5 -I`
//   feeding the same probe script to `/bin/sh -s` on the same five hosts with the same options;
// - `parallel-ssh -p 8` of 8 hosts in `sleep 600` interrupted the way a terminal's Ctrl-C does
//   (SIGINT to its process group) and by SIGINT to it alone: the time until it exits, and how many
//   remote sleeps are still there a second later;
// - resume of a paused rolling run: from the resume until the next batch's "running" event and
//   until that batch's ssh process has started on this machine.
// Medians of at least five iterations.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/channel.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "loopback_peer.hpp"
#include "models/server.hpp"
#include "operations/multi_host/commands.hpp"
#include "operations/multi_host/engine.hpp"
#include "operations/multi_host/host_compare.hpp"
#include "operations/multi_host_runs.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

using bench::ms_since;
using bench::vm_hwm_kib;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct World {
    bench::OneKeyFleet& fleet = bench::one_key_fleet(10);
    const test::TempDir& home = fleet.home;
    std::vector<models::Server> servers;
    std::filesystem::path hosts_file;
    database::Connection db;

    World() {
        std::filesystem::create_directories(home / "data");
        std::ofstream hosts(home / "hosts");
        for (std::size_t i = 0; i < fleet.sshds.size(); ++i) {
            const auto& s = *fleet.sshds[i];
            for (std::size_t k = 0; k < 5; ++k) {
                models::Server server;
                server.id = "s" + std::to_string(i * 5 + k);
                server.name = server.id;
                server.host = "127.0.0.1";
                server.port = s.port();
                server.username = s.user();
                server.private_key_path = fleet.key;
                servers.push_back(server);
                hosts << s.user() << "@127.0.0.1:" << s.port() << "\n";
            }
        }
        hosts_file = home / "hosts";
        db = std::move(*database::open(home / "data"));
    }

    std::vector<std::string> ssh_options() const { return fleet.ssh_options(); }
};

World& world() {
    static auto* w = new World();
    return *w;
}

multi_host::MultiHostRequest request(std::size_t n, std::string command, std::uint32_t c) {
    multi_host::MultiHostRequest r;
    for (std::size_t i = 0; i < n; ++i)
        r.server_ids.push_back(world().servers[i].id);
    r.command = std::move(command);
    r.concurrency = c;
    return r;
}

// The command's sink: the row in the SQLite file, the event's bytes counted.
struct Sink {
    bool inserted = false;
    std::size_t events = 0;
    std::size_t bytes = 0;
    multi_host::Progress progress() {
        return [this](const operations::MultiHostRun& run, std::string_view json) -> Status {
            auto& db = world().db;
            if (!inserted) {
                if (auto s = operations::insert_multi_host_run(db, run, json); !s) return s;
                inserted = true;
            } else if (auto s = operations::update_multi_host_run(db, run, json); !s) {
                return s;
            }
            ++events;
            bytes += multi_host::run_json(run, json).size();
            return {};
        };
    }
};

void BM_FiftyHostsBesidePsshAndParallel(benchmark::State& state) {
    auto& w = world();
    std::vector<double> ours, pssh, parallel;
    std::string opts;
    for (const auto& o : w.ssh_options())
        opts += (opts.empty() ? "" : " ") + o;
    std::vector<std::string> gnu = {"/usr/bin/parallel", "-j", "8", "ssh"};
    for (const auto& o : w.ssh_options())
        gnu.push_back(o);
    gnu.insert(gnu.end(),
               {"-p", "{}", w.servers.front().username + "@127.0.0.1", "uname", "-n", ":::"});
    for (const auto& s : w.servers)
        gnu.push_back(std::to_string(s.port));
    int run = 0;
    for (auto _ : state) {
        auto r = request(50, "uname -n", 8);
        r.run_id = "bench-" + std::to_string(++run);
        Sink sink;
        auto t = Clock::now();
        auto done = multi_host::execute(r, w.servers, sink.progress());
        ours.push_back(ms_since(t));
        if (!done || done->status != "success") {
            state.SkipWithError("the multi-host run did not succeed");
            return;
        }
        t = Clock::now();
        auto p = test::run_process({"/usr/bin/parallel-ssh", "-p", "8", "-h", w.hosts_file.string(),
                                    "-x", opts, "uname", "-n"});
        pssh.push_back(ms_since(t));
        if (p.exit_code != 0) {
            state.SkipWithError(("parallel-ssh failed: " + p.out + p.err).c_str());
            return;
        }
        t = Clock::now();
        auto g = test::run_process(gnu);
        parallel.push_back(ms_since(t));
        if (g.exit_code != 0) {
            state.SkipWithError(("GNU parallel failed: " + g.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = percentile(ours, 0.5);
    state.counters["pssh_ms_median"] = percentile(pssh, 0.5);
    state.counters["parallel_ms_median"] = percentile(parallel, 0.5);
    state.counters["ratio_pssh"] = percentile(ours, 0.5) / percentile(pssh, 0.5);
    // The wall time a host took on average with eight in flight (not a measured median).
    state.counters["per_host_ms_estimate"] = percentile(ours, 0.5) * 8 / 50;
}
BENCHMARK(BM_FiftyHostsBesidePsshAndParallel)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CancelEightSleepingHosts(benchmark::State& state) {
    auto& w = world();
    std::vector<double> reply, gone;
    int run = 0;
    for (auto _ : state) {
        auto r = request(8, "sleep 600", 8);
        r.run_id = "cancel-" + std::to_string(++run);
        Sink sink;
        auto done = std::async(std::launch::async,
                               [&] { return multi_host::execute(r, w.servers, sink.progress()); });
        // All eight remote sleeps started (the servers are this machine).
        while (test::run_process({"/usr/bin/pgrep", "-fc", "^sleep 600$"}).out != "8\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::shared_ptr<multi_host::Control> control;
        {
            auto reg = multi_host::control_registry();
            control = reg.runs.at(*r.run_id);
        }
        const auto t = Clock::now();
        control->request_cancel();
        auto result = done.get();
        reply.push_back(ms_since(t));
        while (test::run_process({"/usr/bin/pgrep", "-f", "^sleep 600$"}).exit_code == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gone.push_back(ms_since(t));
        if (!result || result->status != "cancelled") {
            state.SkipWithError("the run did not end cancelled");
            return;
        }
    }
    state.counters["reply_ms_median"] = percentile(reply, 0.5);
    state.counters["reply_ms_p95"] = percentile(reply, 0.95);
    state.counters["sleeps_gone_ms_median"] = percentile(gone, 0.5);
}
BENCHMARK(BM_CancelEightSleepingHosts)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeOutputReports(benchmark::State& state) {
    auto& w = world();
    std::vector<double> reports;
    std::size_t largest = 0;
    long growth = 0;
    int run = 0;
    for (auto _ : state) {
        auto r = request(50,
                         "head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr "
                         "'\\0' b >&2",
                         8);
        r.run_id = "large-" + std::to_string(++run);
        r.rolling = rolling::Rolling{rolling::BatchSize::count(10), 0, std::nullopt, std::nullopt};
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = vm_hwm_kib();
        Sink sink;
        auto inner = sink.progress();
        multi_host::Progress timed = [&](const operations::MultiHostRun& run_state,
                                         std::string_view json) -> Status {
            const auto t = Clock::now();
            auto stored = inner(run_state, json);
            reports.push_back(ms_since(t));
            largest = std::max(largest, multi_host::run_json(run_state, json).size());
            return stored;
        };
        auto done = multi_host::execute(r, w.servers, timed);
        growth = std::max(growth, vm_hwm_kib() - before);
        if (!done || done->status != "success") {
            state.SkipWithError("the large run did not succeed");
            return;
        }
    }
    state.counters["report_ms_median"] = percentile(reports, 0.5);
    state.counters["report_ms_p95"] = percentile(reports, 0.95);
    state.counters["largest_event_mib"] = static_cast<double>(largest) / (1 << 20);
    state.counters["peak_growth_mib"] = static_cast<double>(growth) / 1024;
}
BENCHMARK(BM_LargeOutputReports)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 hosts at eight in flight each printing 1 KiB on each stream: the growth of the peak resident
// size (target: at most 64 MiB), beside the same for 4 MiB a stream above (at most 128 MiB).
void BM_SmallOutputPeak(benchmark::State& state) {
    auto& w = world();
    long growth = 0;
    int run = 0;
    for (auto _ : state) {
        auto r = request(
            50, "head -c 1024 /dev/zero | tr '\\0' a; head -c 1024 /dev/zero | tr '\\0' b >&2", 8);
        r.run_id = "small-" + std::to_string(++run);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = vm_hwm_kib();
        Sink sink;
        auto done = multi_host::execute(r, w.servers, sink.progress());
        growth = std::max(growth, vm_hwm_kib() - before);
        if (!done || done->status != "success") {
            state.SkipWithError("the small run did not succeed");
            return;
        }
    }
    state.counters["peak_growth_mib"] = static_cast<double>(growth) / 1024;
}
BENCHMARK(BM_SmallOutputPeak)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunsListBesideSqlite3(benchmark::State& state) {
    auto& w = world();
    static const bool filled = [&] {
        const models::CommandOutput out{std::string(4096, 'o'), std::string(4096, 'e'), 0, true};
        for (int i = 0; i < 200; ++i) {
            operations::MultiHostRun run{"list-" + std::to_string(i),
                                         "uname -n",
                                         "success",
                                         "2030-01-01T00:00:" + std::to_string(10 + i % 50) + "." +
                                             std::to_string(100 + i) + "+00:00",
                                         "",
                                         {}};
            run.ended_at = run.started_at;
            for (int h = 0; h < 50; ++h)
                run.results.push_back({"s" + std::to_string(h), "s" + std::to_string(h), "", out,
                                       std::nullopt, std::nullopt, std::nullopt});
            if (!operations::insert_multi_host_run(w.db, run)) return false;
        }
        return true;
    }();
    if (!filled) {
        state.SkipWithError("could not store the runs");
        return;
    }
    std::vector<double> ours, theirs;
    const std::string db = (w.home / "data" / "kelvantrim.db").string();
    for (auto _ : state) {
        auto t = Clock::now();
        auto rows = operations::stored_multi_host_runs(w.db, 200);
        std::size_t hosts = 0;
        for (auto& row : *rows) {
            auto results =
                records::read<std::vector<operations::MultiHostResult>>(row.results_json);
            for (auto& r : *results) {
                r.output.stdout_text = redaction::redact_now(r.output.stdout_text);
                r.output.stderr_text = redaction::redact_now(r.output.stderr_text);
                ++hosts;
            }
            benchmark::DoNotOptimize(results);
        }
        ours.push_back(ms_since(t));
        t = Clock::now();
        auto q =
            test::run_process({"/usr/bin/sqlite3", db,
                               "SELECT id,command,status,started_at,ended_at,results_json FROM "
                               "multi_host_runs ORDER BY started_at DESC LIMIT 200"});
        theirs.push_back(ms_since(t));
        if (hosts < 200 * 50 || q.exit_code != 0) {
            state.SkipWithError("the runs did not read");
            return;
        }
    }
    state.counters["ours_ms_median"] = percentile(ours, 0.5);
    state.counters["sqlite3_ms_median"] = percentile(theirs, 0.5);
}
BENCHMARK(BM_RunsListBesideSqlite3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseTwoThousandUnitsAndSockets(benchmark::State& state) {
    std::string out =
        "@@OS@@\nPRETTY_NAME=\"Bench\"\n@@KERNEL@@\nLinux 6\n@@UNITS@@\ntool systemd\n";
    for (int i = 0; i < 2000; ++i)
        out += "unit-" + std::to_string(i) + ".service\n";
    out += "@@PORTS@@\ntool ss\nNetid State Recv-Q Send-Q Local Address:Port Peer Address:Port\n";
    for (int i = 0; i < 2000; ++i)
        out += "tcp LISTEN 0 128 " + std::string(i % 2 ? "127.0.0.1" : "0.0.0.0") + ":" +
               std::to_string(10000 + i) + " 0.0.0.0:*\n";
    out += "@@PKG@@\n@@SYSCTL@@\n@@FILES@@\n@@END@@\n";
    const models::CommandOutput output{out, "", 0, true};
    for (auto _ : state) {
        auto facts = host_compare::parse(output);
        benchmark::DoNotOptimize(facts);
        if (!facts || facts->units->size() != 2000 || facts->ports->size() != 2000) {
            state.SkipWithError("the output did not read");
            return;
        }
    }
}
BENCHMARK(BM_ParseTwoThousandUnitsAndSockets)->Unit(benchmark::kMillisecond);

// The ssh options of the world as one -x argument of parallel-ssh.
std::string pssh_options() {
    std::string opts;
    for (const auto& o : world().ssh_options())
        opts += (opts.empty() ? "" : " ") + o;
    return opts;
}

// A hosts file of parallel-ssh for these servers.
std::string hosts_file(const std::string& name, const std::vector<models::Server>& servers) {
    const auto path = world().home / name;
    std::ofstream out(path);
    for (const auto& s : servers)
        out << s.username << "@127.0.0.1:" << s.port << "\n";
    return path.string();
}

// The pids of the remote `sleep 600`s (the servers are this machine).
std::vector<int> remote_sleeps() {
    std::vector<int> pids;
    std::istringstream in(test::run_process({"/usr/bin/pgrep", "-f", "^sleep 600$"}).out);
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// A page that takes every frame and reads none.
class NullChannel : public dispatch::OutputChannel {
  public:
    explicit NullChannel(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    Status send_frame(dispatch::FrameKind, std::string_view) override { return {}; }
    Status try_send_frame(dispatch::FrameKind, std::string_view) override { return {}; }
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }

  private:
    std::string id_;
    std::atomic<bool> closed_{false};
};

// The commands over a real AppState whose store holds five of the world's servers, one per sshd.
struct CommandWorld {
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{4};
    dispatch::CallHandler gate;
    std::vector<models::Server> five;

    CommandWorld() {
        auto& w = world();
        for (int i = 0; i < 5; ++i)
            five.push_back(w.servers[static_cast<std::size_t>(i) * 5]);
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                 return {};
             },
             .key_files = {}});
        auto connection = database::open(w.home / "commands");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        auto opener = std::make_shared<dispatch::ChannelOpener>();
        opener->open = [](std::string_view,
                          std::string_view id) -> Result<std::shared_ptr<dispatch::OutputChannel>> {
            return std::make_shared<NullChannel>(std::string(id));
        };
        registry.manage(opener);
        {
            auto db = state->db.lock();
            for (const auto& s : five) {
                auto st = db->prepare(
                    "INSERT INTO servers (id, name, host, port, username, private_key_path, "
                    "created_at, updated_at) VALUES (?1, ?1, '127.0.0.1', CAST(?2 AS INTEGER), ?3, "
                    "?4, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
                if (!st || !st->bind(1, s.id) || !st->bind(2, std::to_string(s.port)) ||
                    !st->bind(3, s.username) || !st->bind(4, s.private_key_path.value_or("")) ||
                    !st->run())
                    std::abort();
            }
        }
        dispatch::CommandTable table;
        commands::multi_host::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }

    // One call as the page makes it; its reply's JSON text, or nothing when it failed.
    std::optional<std::string> call(const std::string& name, nlohmann::json args) {
        auto done = std::make_shared<std::promise<dispatch::Outcome>>();
        auto reply = done->get_future();
        if (!gate(dispatch::Call{name, std::move(args), "main",
                                 [done](dispatch::Outcome o) { done->set_value(std::move(o)); }}))
            return std::nullopt;
        auto o = reply.get();
        if (!o.ok) return std::nullopt;
        return o.json;
    }
};

CommandWorld& command_world() {
    static auto* w = new CommandWorld();
    return *w;
}

void BM_CompareFiveHostsBesidePssh(benchmark::State& state) {
    auto& c = command_world();
    const std::vector<std::string> packages = {
        "dpkg",  "openssh-server", "openssh-client", "bash",     "coreutils",
        "libc6", "sqlite3",        "pssh",           "parallel", "no-such-package-xyz"};
    const std::vector<std::string> sysctls = {
        "net.ipv4.ip_forward",     "kernel.hostname", "kernel.osrelease",   "kernel.pid_max",
        "vm.swappiness",           "fs.file-max",     "net.core.somaxconn", "kernel.ostype",
        "net.ipv4.tcp_syncookies", "no.such.key"};
    const std::vector<std::string> files = {
        "/etc/hostname",        "/etc/hosts", "/etc/passwd", "/etc/group", "/etc/os-release",
        "/etc/ssh/sshd_config", "/etc/fstab", "/etc/shells", "/etc",       "/no/such/file"};
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& s : c.five)
        ids.push_back(s.id);
    const nlohmann::json args = {
        {"request",
         {{"serverIds", ids}, {"packages", packages}, {"sysctls", sysctls}, {"files", files}}}};
    const std::string script = host_compare::script(packages, sysctls, files);
    const std::vector<std::string> pssh = {
        "/usr/bin/parallel-ssh", "-p",        "5", "-I", "-h", hosts_file("hosts5", c.five), "-x",
        pssh_options(),          "/bin/sh -s"};
    std::vector<double> ours, theirs;
    int n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const auto t = Clock::now();
            if ((k + n) % 2 == 0) {
                auto reply = c.call("host_compare", args);
                if (!reply || reply->find("\"error\":\"") != std::string::npos) {
                    state.SkipWithError(("the comparison failed: " + reply.value_or("")).c_str());
                    return;
                }
                ours.push_back(ms_since(t));
            } else {
                auto p = test::run_process(pssh, {.stdin_data = script});
                if (p.exit_code != 0) {
                    state.SkipWithError(("parallel-ssh failed: " + p.out + p.err).c_str());
                    return;
                }
                theirs.push_back(ms_since(t));
            }
        }
        ++n;
    }
    state.counters["ours_ms_median"] = percentile(ours, 0.5);
    state.counters["pssh_ms_median"] = percentile(theirs, 0.5);
    state.counters["ratio_pssh"] = percentile(ours, 0.5) / percentile(theirs, 0.5);
}
BENCHMARK(BM_CompareFiveHostsBesidePssh)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PsshInterruptEightSleepingHosts(benchmark::State& state) {
    auto& w = world();
    const std::vector<models::Server> eight(w.servers.begin(), w.servers.begin() + 8);
    // Its report lines go nowhere, not into the benchmark's table.
    const std::vector<std::string> argv = {"/bin/sh",
                                           "-c",
                                           "exec \"$0\" \"$@\" >/dev/null 2>&1",
                                           "/usr/bin/parallel-ssh",
                                           "-p",
                                           "8",
                                           "-t",
                                           "0",
                                           "-h",
                                           hosts_file("hosts8", eight),
                                           "-x",
                                           pssh_options(),
                                           "sleep 600"};
    const bool alone = state.range(0) == 1;
    std::vector<double> exit_ms;
    std::vector<double> left;
    for (auto _ : state) {
        const int pid = test::spawn_in_group(argv, {});
        if (pid < 0) {
            state.SkipWithError("parallel-ssh did not start");
            return;
        }
        if (!test::eventually([] { return remote_sleeps().size() == 8; }, std::chrono::seconds(60),
                              std::chrono::milliseconds(20))) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            state.SkipWithError("the eight remote sleeps did not start");
            return;
        }
        // pssh_alone 0: a terminal's Ctrl-C, which reaches the whole foreground group, its ssh
        // children too; 1: `kill -INT` of parallel-ssh alone.
        const auto t = Clock::now();
        ::kill(alone ? pid : -pid, SIGINT);
        int status = 0;
        if (!test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                              std::chrono::seconds(30), std::chrono::milliseconds(1))) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            state.SkipWithError("parallel-ssh did not exit on SIGINT");
            return;
        }
        exit_ms.push_back(ms_since(t));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto remaining = remote_sleeps();
        left.push_back(static_cast<double>(remaining.size()));
        // What it left behind goes before the next round (these are the sleeps it started).
        for (int p : remaining)
            ::kill(p, SIGKILL);
        (void)test::eventually([] { return remote_sleeps().empty(); }, std::chrono::seconds(10),
                               std::chrono::milliseconds(10));
    }
    state.counters["exit_ms_median"] = percentile(exit_ms, 0.5);
    state.counters["exit_ms_p95"] = percentile(exit_ms, 0.95);
    state.counters["sleeps_left_after_1s_median"] = percentile(left, 0.5);
    state.counters["sleeps_left_after_1s_max"] = percentile(left, 1.0);
}
BENCHMARK(BM_PsshInterruptEightSleepingHosts)
    ->ArgName("pssh_alone")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whether an `ssh` process descends from this one (the launcher may start it through a helper).
bool own_ssh_started() {
    const int self = ::getpid();
    std::map<int, std::pair<int, std::string>> procs;  // pid -> (ppid, comm)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char st = 0;
        int ppid = 0;
        rest >> st >> ppid;
        procs[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    for (const auto& [pid, info] : procs) {
        if (info.second != "ssh") continue;
        int up = info.first;
        for (int depth = 0; depth < 4 && up > 1; ++depth) {
            if (up == self) return true;
            auto it = procs.find(up);
            if (it == procs.end()) break;
            up = it->second.first;
        }
    }
    return false;
}

void BM_ResumePausedRollingRun(benchmark::State& state) {
    auto& w = world();
    std::vector<double> event_ms, ssh_ms;
    int run = 0;
    for (auto _ : state) {
        // The first host makes the mark and fails (the run pauses); the second sleeps.
        const auto mark = w.home / ("resume-mark-" + std::to_string(++run));
        auto r =
            request(2, "mkdir '" + mark.string() + "' 2>/dev/null && exit 1; exec sleep 600", 2);
        r.run_id = "resume-" + std::to_string(run);
        r.rolling = rolling::Rolling{rolling::BatchSize::count(1), 0, std::nullopt, std::nullopt};
        std::mutex m;
        std::condition_variable cv;
        bool paused = false;
        std::optional<Clock::time_point> resumed_at, running_at;
        Sink sink;
        auto inner = sink.progress();
        multi_host::Progress watched = [&](const operations::MultiHostRun& run_state,
                                           std::string_view json) -> Status {
            const auto now = Clock::now();
            auto stored = inner(run_state, json);
            std::lock_guard lock(m);
            if (run_state.status == "paused") paused = true;
            if (resumed_at && !running_at && run_state.status == "running") running_at = now;
            cv.notify_all();
            return stored;
        };
        auto done = std::async(std::launch::async,
                               [&] { return multi_host::execute(r, w.servers, watched); });
        {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return paused; })) {
                state.SkipWithError("the run did not pause");
                return;
            }
        }
        std::shared_ptr<multi_host::Control> control;
        {
            auto reg = multi_host::control_registry();
            control = reg.runs.at(*r.run_id);
        }
        // What multi_host_resume does, its reply being the return.
        control->resume.store(true);
        control->notify();
        const auto t = Clock::now();
        {
            std::lock_guard lock(m);
            resumed_at = t;
        }
        while (!own_ssh_started() && ms_since(t) < 10000)
            ;
        ssh_ms.push_back(ms_since(t));
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return running_at.has_value(); });
            event_ms.push_back(
                running_at ? std::chrono::duration<double, std::milli>(*running_at - t).count()
                           : 10000);
        }
        (void)test::eventually([] { return !remote_sleeps().empty(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(10));
        control->request_cancel();
        auto result = done.get();
        (void)test::eventually([] { return remote_sleeps().empty(); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(5));
        if (!result || result->status != "cancelled") {
            state.SkipWithError("the resumed run did not end cancelled");
            return;
        }
    }
    state.counters["running_event_ms_median"] = percentile(event_ms, 0.5);
    state.counters["ssh_started_ms_median"] = percentile(ssh_ms, 0.5);
    state.counters["ssh_started_ms_p95"] = percentile(ssh_ms, 0.95);
}
BENCHMARK(BM_ResumePausedRollingRun)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
