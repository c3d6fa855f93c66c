// The start-up sequence against a temporary home: its exact step lines, the steps that stop the
// start, and the degraded steps that go on.
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_lock_commands/commands.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/desktop/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/shutdown/shutdown.hpp"
#include "app/startup/control_dir.hpp"
#include "app/startup/startup.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/window/background.hpp"
#include "audit_log/writer.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/external/external_edit.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "operations/health/health_state.hpp"
#include "operations/health/wake.hpp"
#include "recording/registry.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/host.hpp"
#include "ssh/remote_stream.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/worker.hpp"
#include "team/worker/worker.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "transfers/transfer_manager.hpp"
#include "updates/app_update_install.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        env_vars_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_STATE_HOME", std::nullopt)
            // No Secret Service: the keyring reads fail at once.
            .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
        host_identity::testing::forget_path();
        startup_report::mark_launch();
        startup_report::init();
        fs::create_directory(home_.path() / "tmp");
        env_.states = &states_;
        env_.args = {"kelvantrim"};
        env_.control_dir_base = home_.path() / "tmp";
        env_.tray_libraries = {};
        env_.settle_wait = 0ms;
        env_.installs = desktop::installs();
    }
    void TearDown() override {
        startup::stop_workers();
        // The audit writer is the process's: one left from this case would keep this case's
        // state and refuse every later case's events when the cases share a process.
        EXPECT_TRUE(audit_log::writer::testing::forget(60s));
        // The workers log their last line when they end; nothing may outlive the test's state.
        if (log().find("step start: opening the database") != std::string::npos)
            wait_for_line("runtime preflight finished");
        if (states_.get<AppState>() && !flag_was_set_)
            wait_for_line("app-lock keyring check finished");
        startup_report::testing::close_log();
        host_identity::testing::forget_path();
    }

    fs::path app_data() const { return home_.path() / ".local/share/app.kelvantrim.desktop"; }
    std::string log() const { return test::read_file(app_data() / "logs/startup.log"); }

    // "LEVEL message" for every line, the time stamp dropped and the level's padding removed.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        static const std::regex re(R"(^\S+Z (\w+) +(.*)$)");
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_match(line, m, re)) out.push_back(m[1].str() + " " + m[2].str());
        return out;
    }
    // The sequence's own lines: its steps and its fixed messages, without the workers' lines.
    std::vector<std::string> sequence_lines() const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.find("runtime preflight") != std::string::npos ||
                l.find("app-lock keyring") != std::string::npos ||
                l.find("app-lock state") != std::string::npos ||
                l.find("credential preload") != std::string::npos ||
                l.find("preloaded stored credentials") != std::string::npos ||
                l.find("=== Kelvantrim") != std::string::npos)
                continue;
            // Durations vary: "(12 ms, +40 ms since launch)" becomes "(N ms, +N ms since launch)".
            out.push_back(std::regex_replace(l, std::regex(R"(\d+ ms)"), "N ms"));
        }
        return out;
    }
    // A count read through the started AppState's own connection.
    std::int64_t stored_count(const std::string& sql) {
        auto state = states_.get<AppState>();
        if (!state) return -1;
        auto db = state->db.lock();
        return db->query_int64(sql).value_or(-1);
    }
    bool wait_for_line(const std::string& needle) const {
        for (int i = 0; i < 400; ++i) {
            if (log().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    test::TempDir home_;
    test::ScopedEnv env_vars_;
    dispatch::StateRegistry states_;
    startup::Environment env_;
    bool flag_was_set_ = false;
};

std::vector<std::string> ok_step(const char* name) {
    return {std::string("INFO step start: ") + name,
            std::string("INFO step ok: ") + name + " (N ms, +N ms since launch)"};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(Setup, AnEmptyProfileRunsEveryStepInOrder) {
    ASSERT_TRUE(startup::setup(env_));
    const auto expected = concat({
        ok_step("resolving the app data directory"),
        {"INFO app data directory: " + app_data().string()},
        ok_step("migrating the legacy SSH host identity store"),
        ok_step("initializing the SSH host identity store"),
        ok_step("opening the database"),
        ok_step("checking bastion routes"),
        ok_step("reconciling stale runtime state"),
        ok_step("listing stored credentials"),
        ok_step("reading the app-lock flag"),
        ok_step("preparing the transfer manager"),
        {"INFO SSH master folder: " + startup::control_dir().value_or("").string()},
        {"WARN no AppIndicator library (libayatana-appindicator3): Kelvantrim runs without a tray "
         "icon",
         "INFO setup complete (+N ms since launch)"},
    });
    EXPECT_EQ(sequence_lines(), expected) << log();
    // The built-in runbooks are seeded, and the credential preload ran and released the gate.
    // (Read through the running state's connection: the start-up threads may be writing, and a
    // second connection's open would wait on them.)
    EXPECT_EQ(stored_count("SELECT COUNT(*) FROM runbooks WHERE builtin = 1"), 15);
    ASSERT_TRUE(wait_for_line("credential preload: 0 secret(s) registered for redaction"));
    EXPECT_TRUE(fs::is_regular_file(app_data() / "known_hosts"));
    EXPECT_TRUE(fs::is_regular_file(app_data() / "kelvantrim.db"));
    auto dir = startup::control_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->parent_path(), home_.path() / "tmp");
    EXPECT_TRUE(startup::check_private_dir(*dir));
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    // No verifier in the (unreachable) keyring: the check opens the workspace and says so.
    ASSERT_TRUE(wait_for_line("app-lock keyring check finished"));
    EXPECT_FALSE(state->app_lock.is_locked());
    EXPECT_NE(log().find("WARN  could not read app-lock state from the OS keyring: "),
              std::string::npos);
    EXPECT_FALSE(background::TRAY_AVAILABLE.load());
}

TEST_F(Setup, AStoredAppLockFlagSkipsTheKeyringCheckAndKeepsTheLock) {
    {
        fs::create_directories(app_data());
        auto c = database::open(app_data());
        ASSERT_TRUE(c);
        ASSERT_TRUE(app_lock::store_configured_flag(*c, true));
    }
    flag_was_set_ = true;
    ASSERT_TRUE(startup::setup(env_));
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->app_lock.is_locked());
    ASSERT_TRUE(wait_for_line("runtime preflight finished"));
    EXPECT_EQ(log().find("app-lock keyring check"), std::string::npos);
}

TEST_F(Setup, ALegacyStoreIsCopiedAndAnOversizedOneDegrades) {
    const fs::path legacy = home_.path() / ".local/share/com.kelvantrim.desktop/known_hosts";
    fs::create_directories(legacy.parent_path());
    test::write_file(legacy, std::string(host_identity::kKnownHostsLimit + 1, 'k'));
    ASSERT_TRUE(startup::setup(env_)) << "a degraded step does not stop the start";
    auto l = sequence_lines();
    EXPECT_NE(std::find(l.begin(), l.end(),
                        "WARN step degraded: migrating the legacy SSH host identity store: legacy "
                        "Kelvantrim known_hosts exceeds the 8 MiB safety limit"),
              l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "INFO setup complete (+N ms since launch)"), l.end());
    EXPECT_EQ(fs::file_size(app_data() / "known_hosts"), 0u);
}

TEST_F(Setup, ACopiedLegacyStoreIsAnnouncedAfterItsStep) {
    const fs::path legacy = home_.path() / ".local/share/com.kelvantrim.desktop/known_hosts";
    fs::create_directories(legacy.parent_path());
    test::write_file(legacy, "old ssh-ed25519 AAAA\n");
    ASSERT_TRUE(startup::setup(env_));
    auto l = sequence_lines();
    auto ok = std::find(l.begin(), l.end(),
                        "INFO step ok: migrating the legacy SSH host identity store (N ms, +N ms "
                        "since launch)");
    ASSERT_NE(ok, l.end());
    ASSERT_NE(ok + 1, l.end());
    EXPECT_EQ(*(ok + 1), "INFO migrated legacy Kelvantrim SSH host identity store");
    EXPECT_EQ(test::read_file(app_data() / "known_hosts"), "old ssh-ed25519 AAAA\n");
}

TEST_F(Setup, NoPlaceForTheControlFolderDegradesThatStepOnly) {
    env_.control_dir_base = home_.path() / "missing";
    ASSERT_TRUE(startup::setup(env_));
    auto l = sequence_lines();
    EXPECT_NE(std::find(l.begin(), l.end(),
                        "WARN step degraded: preparing the transfer manager: failed to create "
                        "private SSH ControlMaster directory: No such file or directory"),
              l.end());
    EXPECT_FALSE(startup::control_dir());
    EXPECT_TRUE(states_.get<AppState>());
}

TEST_F(Setup, EachStoppingStepEndsTheStartWithItsError) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string step;
        std::string error_start;
        std::string error_end;
    };
    const Case cases[] = {
        {"host identity store too large",
         [&] {
             fs::create_directories(app_data());
             test::write_file(app_data() / "known_hosts",
                              std::string(host_identity::kKnownHostsLimit + 1, 'x'));
         },
         "initializing the SSH host identity store",
         "Kelvantrim known_hosts exceeds the 8 MiB safety limit", ""},
        {"database not a database",
         [&] {
             fs::create_directories(app_data());
             test::write_file(app_data() / "kelvantrim.db", std::string(8192, 'z'));
         },
         "opening the database", "", "kelvantrim.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto r = startup::setup(env_);
        ASSERT_FALSE(r);
        const std::string text = r.error().display();
        EXPECT_EQ(text.rfind(c.step + ": " + c.error_start, 0), 0u) << text;
        auto l = lines();
        std::vector<std::string> failed;
        for (auto& x : l)
            if (x.rfind("ERROR step FAILED: ", 0) == 0) failed.push_back(x);
        ASSERT_EQ(failed.size(), 1u) << log();
        // The log line holds the same text as the error (the first line of it when the hint
        // spans several).
        EXPECT_EQ(failed[0], "ERROR step FAILED: " + text.substr(0, text.find('\n')));
        if (!c.error_end.empty()) {
            EXPECT_NE(text.find(c.error_end), std::string::npos) << text;
        }
        EXPECT_EQ(log().find("setup complete"), std::string::npos);
        EXPECT_EQ(log().find("reading the app-lock flag"), std::string::npos);
        EXPECT_FALSE(states_.get<AppState>()) << "nothing is registered";
        // Next case starts from a clean profile and a fresh log.
        if (c.step == "opening the database") wait_for_line("runtime preflight finished");
        startup_report::testing::close_log();
        fs::remove_all(home_.path() / ".local");
        host_identity::testing::forget_path();
        startup_report::init();
    }
}

// A command that the audit log records, run after the start: its row reaches the database
// through the writer that the sequence started.
TEST_F(Setup, TheAuditWriterRecordsCommandsAfterTheStart) {
    ASSERT_TRUE(startup::setup(env_));
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(wait_for_line("app-lock keyring check finished"));
    // Too short a passphrase: refused before the keyring is touched, and audited as a failure.
    auto refused = commands::app_lock::app_lock_set_passphrase(*state, std::nullopt, "x");
    ASSERT_FALSE(refused);
    // A plain connection: the store's open would also check the schema, which waits for the
    // writer's transaction.
    auto c = sqlite::Connection::open(app_data() / "kelvantrim.db");
    ASSERT_TRUE(c) << c.error().display();
    std::string outcome;
    EXPECT_TRUE(test::eventually(
        [&] {
            auto q =
                c->prepare("SELECT outcome FROM audit_log WHERE action = 'app_lock.configure'");
            if (q && q->step().value_or(false)) outcome = q->column_text(0);
            return !outcome.empty();
        },
        60s, 25ms));
    EXPECT_EQ(outcome, "failed") << log();
    // The writer holds the database lock for the whole batch (with its retention pass): once the
    // lock is free again it is idle, and the process may end under it.
    { auto idle = state->db.lock(); }
}

// The idle watcher started by the sequence locks a configured workspace once it was idle for
// the timeout, and stop_workers ends it (and refuses a late recheck).
TEST_F(Setup, TheIdleWatcherLocksAnIdleWorkspaceUntilTheWorkersStop) {
    env_.watcher_options.idle_interval = 20ms;
    ASSERT_TRUE(startup::setup(env_));
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(wait_for_line("app-lock keyring check finished"));
    ASSERT_FALSE(state->app_lock.is_locked());
    auto idle_since = [&](std::chrono::steady_clock::duration ago) {
        auto status = state->app_lock.status();
        status->configured = true;
        status->locked = false;
        status->activity = app_lock::Activity{std::chrono::steady_clock::now() - ago,
                                              std::chrono::system_clock::now() - ago};
    };
    // The default timeout is 15 minutes: one minute short of it nothing happens.
    idle_since(14min);
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(state->app_lock.is_locked());
    idle_since(16min);
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = state->app_lock.is_locked();
        if (!locked) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(locked);

    startup::stop_workers();
    idle_since(16min);
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(state->app_lock.is_locked()) << "the watcher has stopped";
    auto late = startup::start_app_lock_recheck(nullptr, states_);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "the application is exiting");
}

// A quick exit waits (briefly) for the start-up threads, so none of them is still running when
// the process ends.
TEST_F(Setup, StoppingTheWorkersWaitsForTheStartUpThreads) {
    ASSERT_TRUE(startup::setup(env_));
    startup::stop_workers();
    const std::string text = log();
    for (const char* line :
         {"runtime preflight finished", "app-lock keyring check finished",
          "credential preload: 0 secret(s) registered", "preloaded stored credentials"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// The sync worker's join waits for its team pass, and an access script that pass runs on a
// server may take minutes: the scripts' stop is raised before that join, not by the shutdown
// steps that only run after it.
TEST_F(Setup, StoppingTheWorkersStopsTheTeamAccessScriptsBeforeJoiningTheSyncWorker) {
    ASSERT_TRUE(startup::setup(env_));
    const auto scripts = team_worker::stop_flag();
    ASSERT_FALSE(scripts->load());
    startup::stop_workers();
    EXPECT_TRUE(scripts->load());
    scripts->store(false);
}

// The machine policy file's problems are logged after the credential step, and the values it
// forces reach every settings load.
TEST_F(Setup, MachinePolicyProblemsAreWarningsAndItsValuesAreForced) {
    const fs::path policy = home_.path() / "policy.json";
    test::write_file(policy, R"({"allowed_protocols": ["ssh", 7], "update_channel": "beta",)"
                             R"( "automatic_update_checks": "yes", "colour": 1})");
    ::chmod(policy.c_str(), 0644);
    env_.machine_policy_file = policy;
    ASSERT_TRUE(startup::setup(env_));
    const auto l = sequence_lines();
    auto credentials = std::find(
        l.begin(), l.end(), "INFO step ok: listing stored credentials (N ms, +N ms since launch)");
    ASSERT_NE(credentials, l.end()) << log();
    const std::vector<std::string> warnings(credentials + 1, credentials + 5);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "WARN machine policy: allowed_protocols must be a list of protocol "
                            "names",
                            "WARN machine policy: automatic_update_checks must be true or false",
                            "WARN machine policy: unknown setting \"colour\" ignored",
                            "INFO step start: reading the app-lock flag",
                        }));
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    auto db = state->db.lock();
    auto settings = database::load_settings(*db);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->update_channel, settings::UpdateChannel::beta);
}

TEST_F(Setup, AMachinePolicyFileOthersMayWriteIsIgnoredWithAWarning) {
    const fs::path policy = home_.path() / "policy.json";
    test::write_file(policy, R"({"update_channel": "beta"})");
    ::chmod(policy.c_str(), 0666);
    env_.machine_policy_file = policy;
    ASSERT_TRUE(startup::setup(env_));
    const auto l = sequence_lines();
    EXPECT_NE(std::find(l.begin(), l.end(),
                        "WARN machine policy: ignored: it must be a file owned by root and "
                        "writable only by root"),
              l.end())
        << log();
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    auto db = state->db.lock();
    auto settings = database::load_settings(*db);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->update_channel, settings::UpdateChannel::stable);
}

// A route through a bastion that no longer validates is named after the step; nothing changes.
TEST_F(Setup, InvalidBastionRoutesAreNamedAndKept) {
    fs::create_directories(app_data());
    {
        auto c = database::open(app_data());
        ASSERT_TRUE(c);
        const auto now = "2020-01-01T00:00:00+00:00";
        for (const char* id : {"web", "bastion", "ok"}) {
            auto q = c->prepare(
                "INSERT INTO servers (id, name, host, username, created_at, updated_at) "
                "VALUES (?1, ?1, '10.0.0.1', 'root', ?2, ?2)");
            ASSERT_TRUE(q);
            ASSERT_TRUE(q->bind(1, id));
            ASSERT_TRUE(q->bind(2, now));
            ASSERT_TRUE(q->run());
        }
        // "web" jumps through a server that was deleted; "ok" through a valid one.
        ASSERT_TRUE(c->exec(
            "INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) VALUES "
            "('web', 0, 'gone', '2020-01-01T00:00:00+00:00'), "
            "('ok', 0, 'bastion', '2020-01-01T00:00:00+00:00')"));
    }
    ASSERT_TRUE(startup::setup(env_));
    const auto l = sequence_lines();
    auto ok = std::find(l.begin(), l.end(),
                        "INFO step ok: checking bastion routes (N ms, +N ms since launch)");
    ASSERT_NE(ok, l.end()) << log();
    ASSERT_NE(ok + 1, l.end());
    EXPECT_EQ(*(ok + 1),
              "WARN bastion route of server web is invalid and will be refused: bastion server "
              "gone no longer exists");
    EXPECT_EQ(*(ok + 2), "INFO step start: reconciling stale runtime state");
    EXPECT_EQ(stored_count("SELECT COUNT(*) FROM server_route_hops"), 2);
}

// A file from before the nested-folder step opens: servers in nested folders keep the values
// that differ from the defaults now reaching them through their parent folders.
TEST_F(Setup, UpgradesNestedFoldersUnderDefaultsKeepingTheServersOwnValues) {
    fs::create_directories(app_data());
    {
        auto c = sqlite::Connection::open(app_data() / database::kFileName);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("BEGIN"));
        ASSERT_TRUE(database::apply_steps(*c, database::steps(), 0, 21));
        ASSERT_TRUE(c->exec(
            "INSERT INTO group_defaults (group_name, port, updated_at) VALUES ('prod', 2200, 't');"
            "INSERT INTO servers (id, name, host, port, username, group_name, created_at, "
            "updated_at) VALUES ('web', 'web', 'web.example', 22, 'root', 'prod / eu', 'x', 'x')"));
        ASSERT_TRUE(c->exec("COMMIT"));
    }
    ASSERT_TRUE(startup::setup(env_));
    EXPECT_EQ(stored_count("SELECT COUNT(*) FROM servers WHERE overrides_json = '[\"port\"]'"), 1);
}

// Connections are checked against the organisation's rules from the first command on.
TEST_F(Setup, ConnectionsPassTheInstalledAccessCheck) {
    fs::create_directories(app_data());
    {
        auto c = database::open(app_data());
        ASSERT_TRUE(c);
        ASSERT_TRUE(
            c->exec("INSERT INTO servers (id, name, host, username, created_at, updated_at, "
                    "org_grant_id) VALUES ('web', 'web', '10.0.0.1', 'root', 'x', 'x', NULL), "
                    "('granted', 'granted', '10.0.0.2', 'root', 'x', 'x', 'grant-1')"));
    }
    connect_server::install_connect_checks({});
    ASSERT_TRUE(startup::setup(env_));
    auto state = states_.get<AppState>();
    ASSERT_TRUE(state);
    auto web = connect_server::connect_server(*state, "web", {"protocols.ssh"},
                                              connect_server::GrantCapability::terminal);
    EXPECT_TRUE(web) << web.error().to_json_text();
    // A server granted by an organisation whose grant this device does not hold.
    auto granted = connect_server::connect_server(*state, "granted", {"protocols.ssh"},
                                                  connect_server::GrantCapability::terminal);
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().code(), "policy.denied");
    EXPECT_EQ(granted.error().context().at("policy"), "grant.access");
    connect_server::install_connect_checks({});
}

// The exit routine raises every streamed run's flag, and a run registered after it starts
// stopped.
TEST_F(Setup, TheExitRoutineStopsStreamedRuns) {
    shutdown::testing::clear_steps();
    ASSERT_TRUE(startup::setup(env_));
    auto running = remote_stream::register_run("stream-1");
    ASSERT_TRUE(running);
    EXPECT_FALSE((*running)->load());
    shutdown_children(states_);
    EXPECT_TRUE((*running)->load());
    auto late = remote_stream::register_run("stream-2");
    ASSERT_TRUE(late);
    EXPECT_TRUE((*late)->load());
    remote_stream::unregister("stream-1");
    remote_stream::unregister("stream-2");
    shutdown::testing::clear_steps();
}

// The recording registry stands beside AppState, over the recordings folder of the application
// data, and the exit routine finishes the recording of every session still attached.
TEST_F(Setup, RegistersTheRecordingRegistryAndTheExitFinishesItsSlots) {
    shutdown::testing::clear_steps();
    ASSERT_TRUE(startup::setup(env_));
    auto recordings = states_.get<session_recording::SessionRecordings>();
    ASSERT_TRUE(recordings);
    EXPECT_EQ(recordings->folder(), app_data() / "recordings");
    auto slot = std::make_shared<session_recording::Slot>(80, 24);
    ASSERT_TRUE(recordings->attach("term-1", {.session_id = "term-1", .kind = "local"}, slot));
    auto id = recordings->start("term-1", std::uint64_t{1} << 30, 30);
    ASSERT_TRUE(id) << id.error().display();
    session_recording::record_output(*slot, "bye");
    shutdown_children(states_);
    EXPECT_TRUE(recordings->ids().empty());
    EXPECT_FALSE(slot->current_id());
    const std::string text =
        test::read_file(session_recording::recording_path(recordings->folder(), *id));
    EXPECT_NE(text.find(R"(,"o","bye"])"), std::string::npos) << text;
    shutdown::testing::clear_steps();
}

// The terminal engine stands beside AppState, and the exit routine stops every terminal.
TEST_F(Setup, RegistersTheTerminalEngineAndTheExitStopsItsSessions) {
    shutdown::testing::clear_steps();
    ASSERT_TRUE(startup::setup(env_));
    auto pty = states_.get<PtyManager>();
    ASSERT_TRUE(pty);
    SpawnSpec sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    ASSERT_TRUE(pty->spawn_command("term-1", sleeper, PtyOutput{[](PtyEvent) {}, nullptr}));
    ASSERT_TRUE(pty->is_running("term-1"));
    shutdown_children(states_);
    EXPECT_FALSE(pty->is_running("term-1"));
    shutdown::testing::clear_steps();
}

// Start-up registers the transfer manager with the control folder; the exit routine stops SFTP
// work, and deleting a server forgets its remembered file route and ends its master.
TEST_F(Setup, TransfersAndFileAccessAreWired) {
    shutdown::testing::clear_steps();
    ASSERT_TRUE(startup::setup(env_));
    auto transfers = states_.get<TransferManager>();
    ASSERT_TRUE(transfers);
    ASSERT_TRUE(transfers->control_dir());
    EXPECT_EQ(transfers->control_dir(), startup::control_dir());

    models::Server server;
    server.id = "gone";
    sftp_manager::remember(server, "k", true, std::string("no sftp"));
    const auto runtime = commands::servers::server_runtime();
    ASSERT_TRUE(runtime.forget_file_route);
    runtime.forget_file_route("gone");
    EXPECT_FALSE(sftp_manager::transport_info("gone"));
    ASSERT_TRUE(runtime.end_transfer_master);
    runtime.end_transfer_master("gone");  // a server without a master: nothing to end

    sftp_manager::shutting_down()->store(false);  // an earlier exit in this process raised it
    const auto folder = *transfers->control_dir();
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    shutdown_children(states_);
    EXPECT_TRUE(sftp_manager::shutting_down()->load());
    EXPECT_FALSE(std::filesystem::exists(folder));
    sftp_manager::shutting_down()->store(false);
    commands::servers::install_server_runtime({});
    shutdown::testing::clear_steps();
}

// Start-up registers one health state, which deleting a server and listing servers prune.
TEST_F(Setup, TheHealthStateIsRegisteredAndPrunedWithTheServers) {
    shutdown::testing::clear_steps();
    ASSERT_TRUE(startup::setup(env_));
    auto health = states_.get<HealthState>();
    ASSERT_TRUE(health);
    const health_collector::Sections probe{{"CPU", "cpu 1 0 0 1 0\n"}, {"NET", "eth0 1 1\n"}};
    for (const char* id : {"kept", "gone", "listed-away"})
        health->build_snapshot(id, probe, true);
    const auto runtime = commands::servers::server_runtime();
    ASSERT_TRUE(runtime.forget_health && runtime.keep_health_of);
    runtime.forget_health("gone");
    EXPECT_FALSE(health->sample_of("gone"));
    EXPECT_FALSE(health->cached("gone"));
    runtime.keep_health_of({"kept"});
    EXPECT_TRUE(health->sample_of("kept"));
    EXPECT_FALSE(health->cached("listed-away"));
    shutdown_children(states_);
    commands::servers::install_server_runtime({});
    shutdown::testing::clear_steps();
}

// The installs register the states their commands and workers look up, and the reactions that
// reach them: a settings save wakes the health monitor's cell, an unlock the scheduler's claims.
TEST_F(Setup, TheInstallsRegisterTheirStatesAndWireTheirReactions) {
    commands::settings::clear_reactions();
    commands::app_lock::reactions::clear();
    ASSERT_TRUE(startup::setup(env_));
    EXPECT_TRUE(states_.get<HealthState>());
    EXPECT_TRUE(states_.get<runbook_scheduler::AppHost>());
    EXPECT_TRUE(states_.get<app_update::InstallState>());
    EXPECT_TRUE(states_.get<sync_worker::Worker>());
    auto cell = states_.get<health_monitor::WakeCell>();
    auto claims = states_.get<runbook_scheduler::Claims>();
    ASSERT_TRUE(cell && claims);
    const auto woken = cell->wakes();
    commands::settings::run_saved(settings::AppSettings{});
    EXPECT_EQ(cell->wakes(), woken + 1);
    const auto looked = claims->wakes();
    commands::app_lock::reactions::run_unlocked();
    EXPECT_EQ(claims->wakes(), looked + 1);
    commands::settings::clear_reactions();
    commands::app_lock::reactions::clear();
}

// Start-up empties the external-edit folder an earlier run left and registers the table; the
// exit routine keeps a copy whose changes never reached the server under "external-edit-unsent"
// with its WARN line, deletes the rest, and the next start leaves the kept copies alone.
TEST_F(Setup, ExternalEditsStartEmptyAndTheExitKeepsUnsentCopies) {
    shutdown::testing::clear_steps();
    const fs::path root = app_data() / "external-edit";
    const fs::path unsent = app_data() / "external-edit-unsent";
    fs::create_directories(root / "old-watch");
    test::write_file(root / "old-watch" / "left.txt", "from an earlier run");
    ASSERT_TRUE(startup::setup(env_));
    auto edits = states_.get<ExternalEdits>();
    ASSERT_TRUE(edits);
    EXPECT_EQ(edits->root(), root);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(edits->running.load()) << "no watcher before the first watch";

    const remote_text::TextVersion base{2, 1, remote_text::sha256_hex("ok")};
    auto kept = edits->add("srv", "/etc/kept.conf", "kept.conf", "ok", base);
    auto clean = edits->add("srv", "/etc/clean.conf", "clean.conf", "ok", base);
    ASSERT_TRUE(kept && clean);
    test::write_file(kept->local_path, "changed here");
    shutdown_children(states_);
    EXPECT_FALSE(fs::exists(root));
    const fs::path file = unsent / kept->id / "kept.conf";
    EXPECT_EQ(test::read_file(file), "changed here");
    EXPECT_FALSE(fs::exists(unsent / clean->id));
    const std::string warning =
        "WARN external editing: unsent changes of /etc/kept.conf on srv "
        "kept at " +
        file.string();
    const auto logged = lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), warning), 1) << log();
    shutdown::testing::clear_steps();

    startup::stop_workers();
    host_identity::testing::forget_path();
    dispatch::StateRegistry next;
    env_.states = &next;
    const auto again = startup::setup(env_);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(test::read_file(file), "changed here");
    // The second start's workers end before its states go.
    startup::stop_workers();
    const auto count = [&](const std::string& needle) {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 400 && (count("runtime preflight finished") < 2 ||
                                count("app-lock keyring check finished") < 2);
         ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(count("runtime preflight finished"), 2u);
    EXPECT_EQ(count("app-lock keyring check finished"), 2u);
    shutdown::testing::clear_steps();
}

}  // namespace
}  // namespace klv
