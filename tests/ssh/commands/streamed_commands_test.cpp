// The streamed-run commands through the real dispatcher and lock gate, against the loopback
// sshd, with a real SQLite file and the real audit writer. The page's channels are in memory
// (the window shell's own channels are tested under Xvfb in tests/app/shell).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/memory_channel.hpp"
#include "inventory/host_identity/target.hpp"
#include "runbooks/substitution.hpp"
#include "ssh/args_fixture.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_stream.hpp"
#include "ssh/run_fixture.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
    bool ok = false;
    json value;
};

class StreamedCommands : public ArgsStore {
  protected:
    void SetUp() override {
        ArgsStore::SetUp();
        redaction::testing::reset();
        auto key = read_file(sshd.dir() / "hostkey.pub");
        write_file(store_dir_ / "known_hosts",
                   "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + key, 0600);
        state = open_app_state(db_dir);
        ASSERT_TRUE(state);
        set_locked(*state, false);
        registry.manage(state);
        registry.manage(channels.opener());
        audit_into(state);
        add_server();
        connect_server::ConnectChecks checks;
        checks.access =
            [this](database::Connection&, models::Server&, const std::vector<std::string>& keys,
                   connect_server::GrantCapability capability) -> std::expected<void, DomainError> {
            std::lock_guard lock(mutex);
            std::string seen;
            for (const auto& k : keys)
                seen += k + " ";
            access.push_back(seen + std::to_string(static_cast<int>(capability)));
            return {};
        };
        connect_server::install_connect_checks(std::move(checks));
        dispatch::CommandTable table;
        commands::remote::register_streamed_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    void TearDown() override {
        connect_server::install_connect_checks({});
        redaction::testing::reset();
        ArgsStore::TearDown();
    }

    void add_server() {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, protocols_json, auth_type, "
            "private_key_path, created_at, updated_at) VALUES ('srv', 'loopback', '127.0.0.1', "
            "?1, ?2, '[\"ssh\"]', 'key', ?3, 'x', 'x')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::int64_t(sshd.port())));
        ASSERT_TRUE(st->bind(2, std::string_view(sshd.user())));
        const std::string key_path = sshd.user_key().string();
        ASSERT_TRUE(st->bind(3, std::string_view(key_path)));
        ASSERT_TRUE(st->run());
    }

    // Starts a call; its answer comes from the future.
    std::future<Answer> start(const std::string& name, json args) {
        auto sent = std::make_shared<Sent>();
        EXPECT_TRUE(gate(make_call(name, std::move(args), *sent))) << name;
        return std::async(std::launch::async, [sent, name] {
            auto outcome = sent->wait(60s);
            EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
            if (!outcome) return Answer{};
            return Answer{outcome->ok, json::parse(outcome->json)};
        });
    }
    Answer call(const std::string& name, json args) { return start(name, std::move(args)).get(); }

    // Waits until the channel holds an output message whose text contains `needle`.
    bool wait_for_output(MemoryChannel& channel, const std::string& needle) {
        return channel.wait_for(
            [&](const std::vector<json>& messages) {
                for (const auto& m : messages)
                    if (m["event"] == "output" &&
                        m["data"]["text"].get<std::string>().find(needle) != std::string::npos)
                        return true;
                return false;
            },
            20s);
    }
    std::shared_ptr<MemoryChannel> wait_for_channel(const std::string& id) {
        std::shared_ptr<MemoryChannel> channel;
        (void)eventually([&] { return (channel = channels.get(id)) != nullptr; }, 20000ms);
        return channel;
    }

    Sshd sshd;
    TempDir db_dir;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{4};
    dispatch::CallHandler gate;
    MemoryChannels channels;
    std::mutex mutex;
    std::vector<std::string> access;
};

TEST(RunIds, OneToSixtyFourLettersDigitsDashesAndUnderscores) {
    struct Case {
        std::string id;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"a", true},
        {std::string(64, 'r'), true},
        {std::string(65, 'r'), false},
        {"\xc3\xa4", false},
        {"a.b", false},
        {"a b", false},
        {"A-_9", true},
    };
    for (const auto& c : cases) {
        auto r = commands::remote::validate_run_id(c.id);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (r) continue;
        EXPECT_EQ(r.error().code(), "validation.invalid_value");
        EXPECT_EQ(r.error().context().at("field"), "runId");
        EXPECT_EQ(r.error().message(), "run id must be 1-64 letters, digits, '-' or '_'");
    }
}

TEST_F(StreamedCommands, ASnippetStreamsUntilSnippetCancelStopsItOnTheServer) {
    const std::string sleep = "sleep 60." + unique_digits();
    auto running = start("snippet_run", {{"runId", "run-1"},
                                         {"serverId", "srv"},
                                         {"command", "echo hello; " + sleep},
                                         {"onEvent", "chan-1"}});
    auto channel = wait_for_channel("chan-1");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(wait_for_output(*channel, "hello\n"));
    ASSERT_TRUE(
        eventually([&] { return sshd.remote_process_running("^" + sleep + "$"); }, 20000ms));

    // One registry: a second run under the same id is refused while the first lasts.
    auto twice =
        call("snippet_run",
             {{"runId", "run-1"}, {"serverId", "srv"}, {"command", "true"}, {"onEvent", "chan-2"}});
    ASSERT_FALSE(twice.ok);
    EXPECT_EQ(twice.value["message"], "a run with this id is already in progress");
    EXPECT_EQ(twice.value["context"]["field"], "runId");
    EXPECT_TRUE(channels.get("chan-2")->closed());

    auto cancelled = call("snippet_cancel", {{"runId", "run-1"}});
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_EQ(cancelled.value, true);
    auto summary = running.get();
    ASSERT_TRUE(summary.ok) << summary.value;
    EXPECT_EQ(summary.value["termination"], "cancelled");
    EXPECT_EQ(summary.value["cancelled"], true);
    EXPECT_EQ(summary.value["exit_code"], nullptr);
    // The keys of the summary in their fixed order.
    auto messages = channel->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(),
              json({{"event", "output"}, {"data", {{"stream", "stdout"}, {"text", "hello\n"}}}}));
    EXPECT_EQ(messages.back()["event"], "finished");
    EXPECT_EQ(messages.back()["data"], summary.value);
    const auto last = channel->frames().back().second;
    EXPECT_TRUE(last.starts_with(
        R"({"event":"finished","data":{"exit_code":null,"termination":"cancelled","timed_out":false,"cancelled":true,"stdout_truncated":false,"stderr_truncated":false,"duration_ms":)"))
        << last;
    EXPECT_TRUE(channel->closed());
    EXPECT_TRUE(
        eventually([&] { return !sshd.remote_process_running("^" + sleep + "$"); }, 3000ms));

    // The run is over: its id is free again and cancelling it does nothing.
    auto after = call("snippet_cancel", {{"runId", "run-1"}});
    EXPECT_EQ(after.value, false);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(access.front(), "protocols.ssh execution.remote_commands 4");
    }
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (AuditRow{"remote.run", "failed", "validation.invalid_value (runId)"}));
    EXPECT_EQ(rows[1], (AuditRow{"remote.run", "ok", "cancelled"}));
}

// A command that starts its work in a session of its own (`setsid`) is ended on the server too.
TEST_F(StreamedCommands, ACancelEndsWhatTheCommandStartedInASessionOfItsOwn) {
    const std::string sleep = "sleep 600." + unique_digits();
    auto running = start("snippet_run", {{"runId", "own-session"},
                                         {"serverId", "srv"},
                                         {"command", "setsid " + sleep + "; echo after"},
                                         {"onEvent", "chan-own"}});
    ASSERT_TRUE(wait_for_channel("chan-own"));
    ASSERT_TRUE(
        eventually([&] { return sshd.remote_process_running("^" + sleep + "$"); }, 20000ms));
    ASSERT_TRUE(call("snippet_cancel", {{"runId", "own-session"}}).ok);
    auto summary = running.get();
    ASSERT_TRUE(summary.ok) << summary.value;
    EXPECT_EQ(summary.value["termination"], "cancelled");
    EXPECT_TRUE(
        eventually([&] { return !sshd.remote_process_running("^" + sleep + "$"); }, 3000ms));
}

// A snippet placeholder with a default runs as that one quoted word on the server.
TEST_F(StreamedCommands, ASnippetDefaultRendersIntoTheCommandThatRuns) {
    auto ran = call("snippet_run", {{"runId", "run-default"},
                                    {"serverId", "srv"},
                                    {"command", "echo {{?word:hello}}"},
                                    {"onEvent", "chan-default"}});
    ASSERT_TRUE(ran.ok) << ran.value;
    EXPECT_EQ(ran.value["exit_code"], 0);
    auto channel = channels.get("chan-default");
    ASSERT_TRUE(channel);
    auto messages = channel->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(),
              json({{"event", "output"}, {"data", {{"stream", "stdout"}, {"text", "hello\n"}}}}));
}

TEST_F(StreamedCommands, RefusedSnippetsNeverRunAndTheirChannelEnds) {
    struct Case {
        const char* what;
        json args;
        std::string field;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"run id",
         {{"runId", "a b"}, {"command", "true"}},
         "runId",
         "run id must be 1-64 letters, digits, '-' or '_'"},
        {"snippet placeholder in a comment",
         {{"runId", "r2"}, {"command", "echo hi # {{?name:x}}"}},
         "command",
         "snippet value {{?name}} must not be placed in a # comment or a here-document body, "
         "where its value cannot be quoted; pass it as a command argument instead"},
        {"snippet value without a default",
         {{"runId", "r3"}, {"command", "echo {{?name}}"}},
         "command",
         "fill in the snippet values first: name"},
    };
    int n = 0;
    for (auto c : cases) {
        const std::string id = "refused-" + std::to_string(n++);
        c.args["serverId"] = "srv";
        c.args["onEvent"] = id;
        auto r = call("snippet_run", c.args);
        ASSERT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.value["context"]["field"], c.field) << c.what;
        EXPECT_EQ(r.value["message"], c.message) << c.what;
        auto channel = channels.get(id);
        ASSERT_TRUE(channel) << c.what;
        EXPECT_TRUE(channel->closed()) << c.what;
        EXPECT_TRUE(channel->frames().empty()) << c.what;
    }
}

// A production server and a destructive command each need their confirmation, whatever the page
// asked: without it nothing reaches the server; with both the snippet runs.
TEST_F(StreamedCommands, AnUnconfirmedRunOnProductionOrOfADestructiveCommandIsRefused) {
    const auto marker = dir_.path() / "ran";
    const std::string touch = "touch " + marker.string();
    struct Case {
        const char* what;
        const char* environment;
        std::string command;
        json confirmations;
        std::optional<std::string> refused_field;
    };
    const std::vector<Case> cases = {
        {"production, unconfirmed", "Production", touch, json::object(), "productionConfirmed"},
        {"production with spaces",
         " PRODUCTION ",
         touch,
         {{"productionConfirmed", false}},
         "productionConfirmed"},
        {"destructive, unconfirmed",
         "dev",
         touch + "; rm -rf " + marker.string(),
         {{"productionConfirmed", true}},
         "destructiveConfirmed"},
        {"unknowable, unconfirmed", "dev", "c=rm; " + touch + "; $c " + marker.string(),
         json::object(), "destructiveConfirmed"},
        {"production confirmed",
         "production",
         touch,
         {{"productionConfirmed", true}},
         std::nullopt},
        {"staging needs nothing", "staging", touch, json::object(), std::nullopt},
        {"both confirmed",
         "production",
         touch + "; rm -rf " + marker.string() + ".d",
         {{"productionConfirmed", true}, {"destructiveConfirmed", true}},
         std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        {
            auto db = state->db.lock();
            auto st = db->prepare("UPDATE servers SET environment = ?1 WHERE id = 'srv'");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, std::string_view(c.environment)));
            ASSERT_TRUE(st->run());
        }
        std::filesystem::remove(marker);
        const std::string id = "confirm-" + std::to_string(n++);
        json args = c.confirmations;
        args["runId"] = id;
        args["serverId"] = "srv";
        args["command"] = c.command;
        args["onEvent"] = id;
        auto r = call("snippet_run", args);
        if (c.refused_field) {
            ASSERT_FALSE(r.ok) << c.what;
            EXPECT_EQ(r.value["context"]["field"], *c.refused_field) << c.what;
            EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
        } else {
            ASSERT_TRUE(r.ok) << c.what << ": " << r.value;
            EXPECT_EQ(r.value["exit_code"], 0) << c.what;
            EXPECT_TRUE(std::filesystem::exists(marker)) << c.what;
        }
    }
}

TEST_F(StreamedCommands, LogsStreamFollowsAFileUntilThePageCloses) {
    const auto log = dir_.path() / "app.log";
    write_file(log, "old 1\nold 2\nold 3\n", 0644);
    auto running = start("logs_stream", {{"runId", "logs-1"},
                                         {"serverId", "srv"},
                                         {"path", log.string()},
                                         {"lines", 2},
                                         {"onEvent", "logs-chan"}});
    auto channel = wait_for_channel("logs-chan");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(wait_for_output(*channel, "old 3\n"));
    {
        std::ofstream out(log, std::ios::app);
        out << "appended\n";
    }
    ASSERT_TRUE(wait_for_output(*channel, "appended\n"));
    std::string seen;
    for (const auto& m : channel->messages())
        if (m["event"] == "output") seen += m["data"]["text"].get<std::string>();
    EXPECT_EQ(seen, "old 2\nold 3\nappended\n");
    const std::string tail = "^tail -n 2 -F " + log.string() + "$";
    ASSERT_TRUE(sshd.remote_process_running(tail));
    // The page goes away: its channel closes, and that ends the run.
    channel->close();
    auto summary = running.get();
    ASSERT_TRUE(summary.ok) << summary.value;
    EXPECT_EQ(summary.value["termination"], "cancelled");
    EXPECT_TRUE(eventually([&] { return !sshd.remote_process_running(tail); }, 3000ms));
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (AuditRow{"remote.run", "ok", "logs"}));
}

TEST_F(StreamedCommands, LogsStreamArgumentsAndItsCommandLine) {
    struct Case {
        json args;
        std::string field;
        std::string message;
    };
    const std::string unit_message =
        "a systemd unit name is letters, digits and @ . _ : -, and does not start with -";
    const std::string path_message = "the log file must be an absolute path on one line";
    const std::string lines_message = "the number of lines must be between 1 and 10,000";
    const std::vector<Case> cases = {
        {{{"unit", "-x"}}, "unit", unit_message},
        {{{"unit", "a b"}}, "unit", unit_message},
        {{{"unit", ""}}, "unit", unit_message},
        {{{"unit", std::string(257, 'u')}}, "unit", unit_message},
        {{{"path", "var/log/syslog"}}, "path", path_message},
        {{{"path", "/var/log/a\nb"}}, "path", path_message},
        {{{"path", "/" + std::string(4096, 'p')}}, "path", path_message},
        {{{"lines", 0}}, "lines", lines_message},
        {{{"lines", 10001}}, "lines", lines_message},
        {{{"lines", -1}}, "lines", lines_message},
        {{{"lines", 4294967496LL}}, "lines", lines_message},
    };
    int n = 0;
    for (auto c : cases) {
        c.args["runId"] = "logs-" + std::to_string(n);
        c.args["serverId"] = "srv";
        c.args["onEvent"] = "bad-" + std::to_string(n++);
        auto r = call("logs_stream", c.args);
        ASSERT_FALSE(r.ok) << c.args;
        EXPECT_EQ(r.value["context"]["field"], c.field) << c.args;
        EXPECT_EQ(r.value["message"], c.message) << c.args;
    }
    using commands::remote::logs_command_line;
    EXPECT_EQ(logs_command_line(std::nullopt, std::nullopt, std::nullopt).value(),
              "journalctl --no-pager -f -n '200'");
    EXPECT_EQ(logs_command_line("nginx@a.service", std::nullopt, 5).value(),
              "journalctl --no-pager -f -n '5' -u 'nginx@a.service'");
    EXPECT_EQ(logs_command_line(std::nullopt, "/var/log/it's here", 10000).value(),
              "tail -n '10000' -F '/var/log/it'\\''s here'");
    EXPECT_FALSE(logs_command_line("a", "/b", 1));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(access.empty()) << "nothing connects before its arguments pass";
}

// The log core's limits, made small: the stream cap cuts and cancels, the time limit times out
// and the guard ends the remote command; the id is free again after every outcome.
TEST_F(StreamedCommands, TheLogCoresLimitsAndItsRunIdAfterEveryOutcome) {
    auto server = connect_server::load_server(*state, "srv");
    ASSERT_TRUE(server) << server.error().to_json_text();
    commands::remote::LogLimits limits{64 * 1024, 60000ms};
    {
        MemoryChannel events("c1", "main");
        auto summary = commands::remote::stream_log(
            *server, "cap", "while :; do echo 0123456789abcdef0123456789; done", events, limits);
        ASSERT_TRUE(summary) << summary.error().to_json_text();
        EXPECT_EQ(summary->termination, remote_stream::Termination::cancelled);
        EXPECT_TRUE(summary->stdout_truncated);
        EXPECT_FALSE(summary->stderr_truncated);
        std::size_t bytes = 0;
        for (const auto& m : events.messages())
            if (m["event"] == "output") bytes += m["data"]["text"].get<std::string>().size();
        EXPECT_LE(bytes, 64u * 1024);
        EXPECT_TRUE(events.closed());
        EXPECT_FALSE(remote_stream::RUNS().contains("cap"));
    }
    {
        const std::string sleep = "sleep 60." + unique_digits();
        // The limit outlasts the start of the remote command, even on a loaded machine.
        limits.limit = 5000ms;
        MemoryChannel events("c2", "main");
        bool seen = false;
        std::jthread observer([&] {
            seen = eventually([&] { return sshd.remote_process_running("^" + sleep + "$"); },
                              5000ms, 20ms);
        });
        auto summary = commands::remote::stream_log(*server, "limit", sleep, events, limits);
        observer.join();
        ASSERT_TRUE(summary) << summary.error().to_json_text();
        EXPECT_EQ(summary->termination, remote_stream::Termination::timed_out);
        EXPECT_TRUE(summary->timed_out);
        ASSERT_TRUE(seen) << "the remote command never started";
        EXPECT_TRUE(
            eventually([&] { return !sshd.remote_process_running("^" + sleep + "$"); }, 3000ms));
        EXPECT_FALSE(remote_stream::RUNS().contains("limit"));
    }
    {
        auto broken = *server;
        broken.host = "-oProxyCommand=evil";  // refused before ssh is built
        MemoryChannel events("c3", "main");
        auto failed = commands::remote::stream_log(broken, "error", "true", events, limits);
        ASSERT_FALSE(failed);
        // A refused saved setting, with the refusal's text.
        EXPECT_EQ(failed.error().code(), "validation.invalid_value");
        EXPECT_EQ(failed.error().message(), host_identity::kInvalidHostMessage);
        EXPECT_TRUE(events.closed());
        EXPECT_FALSE(remote_stream::RUNS().contains("error"));
    }
}

TEST_F(StreamedCommands, ALockedWorkspaceRefusesEveryStreamedCommand) {
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"snippet_run",
         {{"runId", "l1"}, {"serverId", "srv"}, {"command", "true"}, {"onEvent", "l1"}}},
        {"snippet_cancel", {{"runId", "l1"}}},
        {"logs_stream", {{"runId", "l2"}, {"serverId", "srv"}, {"onEvent", "l2"}}},
    };
    for (const auto& [name, args] : calls) {
        auto r = call(name, args);
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value["code"], "app.locked") << name;
    }
    EXPECT_EQ(channels.get("l1"), nullptr) << "no channel opens for a refused call";
}

}  // namespace
}  // namespace klv::test
