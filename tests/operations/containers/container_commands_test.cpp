// The containers commands against a loopback sshd whose sessions find only a fake container
// engine (tests/operations/containers/engine/docker, answering from the files beside it and keeping
// each container's state there) and links to the tools the scripts use: no real engine of this
// machine ever answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "operations/docker_inventory.hpp"
#include "operations/hosts/remote_world.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kDb(64, 'b');
const std::string kDangling(64, 'd');
const std::string kRetagged(64, 'e');

class ContainerCommands : public RemoteWorld {
  protected:
    void SetUp() override {
        RemoteWorld::SetUp();
        fs::copy(KLV_CONTAINER_FIXTURES, engine.path(), fs::copy_options::recursive);
        tools = tools_only({"cat", "cut", "grep", "sed", "tr", "sort", "head", "tail", "mkdir",
                            "mv", "sleep", "rm", "kill", "ps", "setsid", "pgrep", "sh"});
    }
    void TearDown() override {
        write_file(engine / "stop_logs", "");
        RemoteWorld::TearDown();
    }

    // A server whose PATH holds the fake engine (or only the tools) and the linked tools.
    Sshd& start(const std::string& id, bool with_engine = true) {
        return start_server(id, (with_engine ? engine.path().string() + ":" : "") + tools);
    }
    // This test's fake engine following logs, never another test's beside it on this machine.
    std::string following() const { return engine.path().string() + "/docke[r] logs --follow"; }
    void answer(const std::string& file, const std::string& text) {
        write_file(engine / file, text);
    }
    std::vector<std::string> engine_calls() {
        std::vector<std::string> out;
        std::string all = fs::exists(engine / "calls") ? read_file(engine / "calls") : "";
        std::size_t pos = 0;
        while (pos < all.size()) {
            const auto nl = all.find('\n', pos);
            out.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    bool called(const std::string& prefix) {
        for (const auto& c : engine_calls())
            if (c.starts_with(prefix)) return true;
        return false;
    }

    // Starts a call; its answer comes from the future.
    std::future<Answer> start_call(const std::string& name, json args) {
        auto sent = std::make_shared<Sent>();
        EXPECT_TRUE(gate(make_call(name, std::move(args), *sent))) << name;
        return std::async(std::launch::async, [sent, name] {
            auto outcome = sent->wait(60s);
            EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
            if (!outcome) return Answer{};
            return Answer{outcome->ok, json::parse(outcome->json), outcome->json};
        });
    }
    std::shared_ptr<MemoryChannel> wait_for_channel(const std::string& id) {
        std::shared_ptr<MemoryChannel> channel;
        (void)eventually([&] { return (channel = channels.get(id)) != nullptr; }, 20000ms);
        return channel;
    }
    static std::string output_of(const MemoryChannel& channel, const std::string& stream) {
        std::string seen;
        for (const auto& m : channel.messages())
            if (m["event"] == "output" && m["data"]["stream"] == stream)
                seen += m["data"]["text"].get<std::string>();
        return seen;
    }

    TempDir engine;
    std::string tools;
};

TEST_F(ContainerCommands, InventoryOfTheEngineStates) {
    start("s1");
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(4242)));
    auto inv = call("docker_inventory", {{"serverId", "s1"}});
    ASSERT_TRUE(inv.ok) << inv.text;
    EXPECT_EQ(inv.value["engine"], "docker");
    EXPECT_EQ(inv.value["state"], "ready");
    EXPECT_EQ(inv.value["version"], "26.0");
    EXPECT_EQ(inv.value["collected_at_ms"], 4242);
    ASSERT_EQ(inv.value["containers"].size(), 3u);
    EXPECT_EQ(inv.value["containers"][1]["name"], "db");
    EXPECT_EQ(inv.value["containers"][1]["health"], "healthy");
    EXPECT_EQ(inv.value["containers"][0]["ports"], "0.0.0.0:8080->80/tcp");
    EXPECT_TRUE(inv.value["compose_ls"].get<bool>());
    EXPECT_EQ(inv.value["compose_projects"],
              json::parse(R"J([{"name":"old","status":"exited(1)","config_files":
                  ["/srv/old/compose.yml"],"working_dir":null,"services":[]
},
                  {"name":"shop","status":"running(2)","config_files":["/srv/shop/compose.yml"],
                  "working_dir":"/srv/shop","services":["db","web"]}])J"));

    struct Case {
        std::string what;
        std::string version_out;
        int version_rc;
        std::string state;
        json detail;
    };
    const Case cases[] = {
        {"daemon down", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.", 1,
         "daemon_down", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock."},
        {"permission denied",
         "permission denied while trying to connect to the Docker daemon socket", 1,
         "permission_denied",
         "permission denied while trying to connect to the Docker daemon socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer("version_out", c.version_out);
        answer("version_rc", std::to_string(c.version_rc));
        auto r = call("docker_inventory", {{"serverId", "s1"}});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value["state"], c.state);
        EXPECT_EQ(r.value["detail"], c.detail);
        EXPECT_TRUE(r.value["containers"].empty());
    }

    start("bare", false);
    auto none = call("docker_inventory", {{"serverId", "bare"}});
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.value["state"], "not_installed");
    EXPECT_TRUE(none.value["engine"].is_null());
    // Reads leave no audit entry.
    EXPECT_TRUE(audit_column("outcome", "container.action").empty());
}

TEST_F(ContainerCommands, OutputCutShortIsAnError) {
    // An engine whose listing kills the script's shell: no end marker arrives.
    answer("ps_rc", "0");
    const std::string docker = read_file(engine / "docker");
    write_file(engine / "docker",
               "#!/bin/sh\ncase \"$1\" in ps) kill -9 $PPID; exit 1;; esac\n" +
                   docker.substr(docker.find('\n') + 1),
               0755);
    start("s1");
    auto r = call("docker_inventory", {{"serverId", "s1"}});
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.code(), "remote.operation_failed");
    EXPECT_TRUE(r.message().starts_with("container inventory did not complete: ")) << r.message();

    // A listing past the launcher's bound says so, though the engine exited with status 0.
    write_file(engine / "docker",
               "#!/bin/sh\ncase \"$1 $2\" in 'ps -a') head -c 6291456 /dev/zero | tr '\\0' x; "
               "exit 0;; esac\n" +
                   docker.substr(docker.find('\n') + 1),
               0755);
    auto big = call("docker_inventory", {{"serverId", "s1"}});
    ASSERT_FALSE(big.ok) << big.text;
    EXPECT_EQ(big.message(),
              "container inventory did not complete: the list is larger than its 4 MiB bound");

    // A row nested past the reader's bound is dropped and counted; the rest still reads.
    write_file(
        engine / "docker",
        "#!/bin/sh\ncase \"$1 $2\" in 'ps -a') printf '{\"ID\":\"a1\",\"Names\":\"/ok\"}\\n'; "
        "printf '{\"ID\":\"b1\",\"x\":'; head -c 300000 /dev/zero | tr '\\0' '['; "
        "echo; exit 0;; esac\n" +
            docker.substr(docker.find('\n') + 1),
        0755);
    auto deep = call("docker_inventory", {{"serverId", "s1"}});
    ASSERT_TRUE(deep.ok) << deep.text;
    EXPECT_EQ(deep.value["state"], "ready");
    ASSERT_EQ(deep.value["containers"].size(), 1u);
    EXPECT_EQ(deep.value["dropped_rows"], 1);
}

TEST_F(ContainerCommands, ActionsUnderTheProductionRule) {
    start("prod");
    start("prod2");
    start("staging");
    set_environment("prod", "production");
    set_environment("prod2", " Production ");
    set_environment("staging", "staging");
    struct Case {
        std::string server;
        std::string action;
        bool confirmed;
        bool refused;
    };
    std::vector<Case> cases;
    for (const std::string server : {"prod", "prod2", "staging"})
        for (const std::string action : {"start", "stop", "restart", "inspect"})
            for (bool confirmed : {false, true})
                cases.push_back({server, action, confirmed,
                                 server != "staging" && !confirmed &&
                                     (action == "stop" || action == "restart")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " " + c.action + (c.confirmed ? " confirmed" : ""));
        fs::remove(engine / "calls");
        auto r = call("docker_action", {{"serverId", c.server},
                                        {"action", c.action},
                                        {"container", "web"},
                                        {"productionConfirmed", c.confirmed}});
        if (c.refused) {
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.field(), "productionConfirmed");
            EXPECT_EQ(r.message(), commands::containers::kStopConfirmation);
            EXPECT_TRUE(engine_calls().empty());  // nothing ran on the server
        } else {
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(r.value["exit_code"], 0);
            const std::string verb = c.action == "inspect" ? "inspect|--type|container" : c.action;
            EXPECT_EQ(engine_calls(), (std::vector<std::string>{verb + "|--|web"}));
        }
    }
    // The stop shows in the next inventory.
    auto inv = call("docker_inventory", {{"serverId", "staging"}});
    ASSERT_TRUE(inv.ok);
    (void)call("docker_action", {{"serverId", "staging"},
                                 {"action", "stop"},
                                 {"container", "web"},
                                 {"productionConfirmed", false}});
    inv = call("docker_inventory", {{"serverId", "staging"}});
    EXPECT_EQ(inv.value["containers"][0]["state"], "exited");

    // Refusals of the arguments, before anything runs.
    struct Bad {
        std::string action, container, field, message;
    };
    const Bad bad[] = {
        {"Stop", "web", "action", "unknown container action: Stop"},
        {"inspect", "-rm", "container",
         "container must be a container name (letters, digits and _.-) or id"},
    };
    for (const auto& b : bad) {
        auto r = call("docker_action", {{"serverId", "staging"},
                                        {"action", b.action},
                                        {"container", b.container},
                                        {"productionConfirmed", true}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.field(), b.field);
        EXPECT_EQ(r.message(), b.message);
    }
    // Starts, stops and restarts are audited, refusals included (repeats of one server and
    // target merge into one entry); inspect and the bad arguments are not.
    const auto details = audit_column("detail", "container.action");
    EXPECT_EQ(std::count(details.begin(), details.end(), "inspect"), 0);
    const auto outcomes = audit_column("outcome", "container.action");
    EXPECT_EQ(std::set<std::string>(outcomes.begin(), outcomes.end()),
              (std::set<std::string>{"ok", "failed"}));
    EXPECT_NE(std::find(details.begin(), details.end(),
                        "stop · validation.invalid_value (productionConfirmed)"),
              details.end());
}

// A second fake engine named podman, in its own folder (its answers and its calls apart), after
// the docker one on the server's PATH.
class TwoEngines : public ContainerCommands {
  protected:
    void SetUp() override {
        ContainerCommands::SetUp();
        fs::copy(KLV_CONTAINER_FIXTURES, podman.path(), fs::copy_options::recursive);
        fs::rename(podman / "docker", podman / "podman");
        fs::remove(podman / "docker-compose");
        start_server("s1", engine.path().string() + ":" + podman.path().string() + ":" + tools);
    }
    void docker_down() {
        answer("version_out",
               "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
        answer("version_rc", "1");
    }
    std::vector<std::string> calls_of(const TempDir& dir) {
        const auto file = dir / "calls";
        std::vector<std::string> out;
        if (!fs::exists(file)) return out;
        const std::string all = read_file(file);
        for (std::size_t pos = 0; pos < all.size();) {
            const auto nl = all.find('\n', pos);
            out.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    void forget_calls() {
        fs::remove(engine / "calls");
        fs::remove(podman / "calls");
    }

    TempDir podman;
};

TEST_F(TwoEngines, PodmanAnswersWhereTheDockerDaemonIsDown) {
    docker_down();
    auto inv = call("docker_inventory", {{"serverId", "s1"}});
    ASSERT_TRUE(inv.ok) << inv.text;
    EXPECT_EQ(inv.value["engine"], "podman");
    EXPECT_EQ(inv.value["state"], "ready");
    EXPECT_EQ(inv.value["engines"], json::array({"podman"}));
    EXPECT_EQ(inv.value["passed_over"], "docker");
    EXPECT_EQ(inv.value["passed_over_detail"],
              "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
    EXPECT_TRUE(inv.value["detail"].is_null());
    EXPECT_FALSE(inv.value["containers"].empty());

    // Every command that names the engine runs it, never the server's own pick of docker.
    const std::string dangling = std::string(64, 'd');
    struct Case {
        std::string command;
        json args;
        std::string podman_call;
    };
    const Case cases[] = {
        {"docker_action",
         {{"action", "stop"}, {"container", "web"}, {"productionConfirmed", false}},
         "stop|--|web"},
        {"docker_stats", json::object(), "stats|--no-stream"},
        {"docker_images", json::object(), "image|ls|--no-trunc"},
        {"docker_volumes", json::object(), "volume|ls"},
        {"docker_remove_dangling_images",
         {{"imageIds", json::array({dangling})}, {"productionConfirmed", false}},
         "image|rm|--|" + dangling},
        {"docker_compose_action",
         {{"action", "restart"},
          {"project", "shop"},
          {"configFiles", json::array({"/srv/shop/compose.yml"})},
          {"productionConfirmed", false}},
         "compose|-p|shop|-f|/srv/shop/compose.yml|restart"},
        {"docker_compose_service_status", {{"project", "shop"}, {"service", "db"}}, "ps|-aq"},
        {"docker_update_insights", {{"refresh", true}}, "ps|-q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        forget_calls();
        json args = c.args;
        args["serverId"] = "s1";
        args["engine"] = "podman";
        auto r = call(c.command, args);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(calls_of(engine).empty()) << calls_of(engine).front();
        const auto calls = calls_of(podman);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& s) {
            return s.starts_with(c.podman_call);
        })) << r.text;
    }
    docker_inventory::forget_updates("s1/podman");

    // Any other engine word is refused before anything runs.
    forget_calls();
    for (const std::string command : {"docker_inventory", "docker_stats"}) {
        auto bad = call(command, {{"serverId", "s1"}, {"engine", "podman; touch /tmp/x"}});
        EXPECT_FALSE(bad.ok) << command;
        EXPECT_EQ(bad.field(), "engine");
        EXPECT_EQ(bad.message(), "engine must be docker or podman");
    }
    EXPECT_TRUE(calls_of(engine).empty());
    EXPECT_TRUE(calls_of(podman).empty());
}

TEST_F(TwoEngines, WhereBothAnswerTheOperatorChooses) {
    struct Case {
        json engine;
        std::string shown;
    };
    const Case cases[] = {{nullptr, "docker"}, {"podman", "podman"}, {"docker", "docker"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        json args = {{"serverId", "s1"}};
        if (!c.engine.is_null()) args["engine"] = c.engine;
        auto inv = call("docker_inventory", args);
        ASSERT_TRUE(inv.ok) << inv.text;
        EXPECT_EQ(inv.value["engine"], c.shown);
        EXPECT_EQ(inv.value["engines"], json::array({"docker", "podman"}));
        EXPECT_TRUE(inv.value["passed_over"].is_null());
    }
    // The chosen engine is shown with its own failure; the other still answers, so the page
    // can offer it back.
    answer("version_rc", "1");
    auto down = call("docker_inventory", {{"serverId", "s1"}, {"engine", "docker"}});
    ASSERT_TRUE(down.ok) << down.text;
    EXPECT_EQ(down.value["engine"], "docker");
    EXPECT_EQ(down.value["state"], "daemon_down");
    EXPECT_EQ(down.value["engines"], json::array({"podman"}));
}

TEST_F(ContainerCommands, ARefusedStopIsReturnedAndAuditedAsFailed) {
    answer("refuse_stop", "");
    start("s1");
    auto r = call("docker_action", {{"serverId", "s1"},
                                    {"action", "stop"},
                                    {"container", "web"},
                                    {"productionConfirmed", false}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["exit_code"], 1);
    EXPECT_FALSE(r.value["success"].get<bool>());
    EXPECT_EQ(r.value["stderr"], "Error response from daemon: cannot stop container web\n");
    EXPECT_EQ(audit_column("outcome", "container.action"), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(audit_column("detail", "container.action"),
              (std::vector<std::string>{"stop · exit status 1"}));
    EXPECT_EQ(audit_column("target", "container.action"), (std::vector<std::string>{"web"}));
}

TEST_F(ContainerCommands, InspectIsMasked) {
    start("s1");
    auto r = call("docker_action", {{"serverId", "s1"},
                                    {"action", "inspect"},
                                    {"container", "db"},
                                    {"productionConfirmed", false}});
    ASSERT_TRUE(r.ok) << r.text;
    const std::string out = r.value["stdout"];
    EXPECT_NE(out.find("\"DB_PASSWORD=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                       "\xE2\x80\xA2\""),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    EXPECT_NE(out.find("\"POSTGRES_USER=shop\""), std::string::npos);
    EXPECT_TRUE(out.starts_with("[\n  {\n    \"Config\": {")) << out;
}

TEST_F(ContainerCommands, LogsStreamLiveUntilCancelled) {
    answer("log_lines", "3");
    Sshd& sshd = start("s1");
    auto running = start_call("docker_logs", {{"runId", "logs-1"},
                                              {"serverId", "s1"},
                                              {"container", "web"},
                                              {"tail", 50},
                                              {"since", "10m"},
                                              {"events", "chan-1"}});
    auto channel = wait_for_channel("chan-1");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->wait_for(
        [](const std::vector<json>& messages) {
            for (const auto& m : messages)
                if (m["event"] == "output" &&
                    m["data"]["text"].get<std::string>().find("tick 2") != std::string::npos)
                    return true;
            return false;
        },
        20s));
    EXPECT_TRUE(output_of(*channel, "stdout").starts_with("line 1\nline 2\nline 3\ntick 1\n"));
    EXPECT_EQ(output_of(*channel, "stderr"), "warning on stderr\n");
    EXPECT_EQ(read_file(engine / "logs_args"),
              "logs --follow --timestamps --tail 50 --since 10m -- web\n");
    // The same run id while it runs is refused.
    auto twice = call("docker_logs", {{"runId", "logs-1"},
                                      {"serverId", "s1"},
                                      {"container", "web"},
                                      {"tail", 1},
                                      {"events", "chan-2"}});
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.field(), "runId");
    EXPECT_EQ(twice.message(), "a run with this id is already in progress");

    ASSERT_TRUE(sshd.remote_process_running(following()));
    auto cancelled = call("docker_logs_cancel", {{"runId", "logs-1"}});
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_TRUE(cancelled.value.get<bool>());
    auto summary = running.get();
    ASSERT_TRUE(summary.ok) << summary.text;
    EXPECT_EQ(summary.value["termination"], "cancelled");
    EXPECT_EQ(channel->messages().back()["event"], "finished");
    EXPECT_TRUE(eventually([&] { return !sshd.remote_process_running(following()); }, 5000ms));

    auto unknown = call("docker_logs_cancel", {{"runId", "logs-1"}});
    EXPECT_FALSE(unknown.value.get<bool>());
    auto bad = call("docker_logs_cancel", {{"runId", "bad id!"}});
    EXPECT_EQ(bad.field(), "runId");
}

TEST_F(ContainerCommands, LogsArguments) {
    answer("log_lines", "2");
    start("s1");
    struct Case {
        json extra;
        std::string args;  // what the engine received; empty: refused
        std::string field;
    };
    const Case cases[] = {
        {{{"tail", 0}, {"follow", false}}, "logs --timestamps --tail 0 -- web\n", ""},
        {{{"tail", 10000}, {"follow", false}, {"since", "  "}},
         "logs --timestamps --tail 10000 -- web\n",
         ""},
        {{{"tail", 5}, {"follow", false}, {"since", "1700000000"}},
         "logs --timestamps --tail 5 --since 1700000000 -- web\n",
         ""},
        {{{"tail", 10001}}, "", "tail"},
        {{{"tail", 1}, {"since", "5d"}}, "", "since"},
        {{{"tail", 1}, {"since", "1234567890123"}}, "", "since"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        fs::remove(engine / "logs_args");
        json args = {{"runId", "run-" + std::to_string(n)},
                     {"serverId", "s1"},
                     {"container", "web"},
                     {"events", "c-" + std::to_string(n)}};
        ++n;
        args.update(c.extra);
        auto r = call("docker_logs", args);
        if (c.args.empty()) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.field(), c.field);
            EXPECT_FALSE(fs::exists(engine / "logs_args"));
        } else {
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(r.value["exit_code"], 0);
            EXPECT_EQ(read_file(engine / "logs_args"), c.args);
        }
    }
}

TEST_F(ContainerCommands, StatsWithRestarts) {
    answer("restarts_db", "4");
    start("s1");
    (void)call("docker_action", {{"serverId", "s1"},
                                 {"action", "stop"},
                                 {"container", "cache"},
                                 {"productionConfirmed", false}});
    auto r = call("docker_stats", {{"serverId", "s1"}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto& c = r.value["containers"];
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], json::parse(R"J({"name":"web","cpu_percent":1.5,"mem_used_bytes":104857600,
        "mem_limit_bytes":1073741824,"net_rx_bytes":1200,"net_tx_bytes":648,
        "block_read_bytes":0,"block_write_bytes":4100,"restart_count":0,"oom_killed":false})J"));
    EXPECT_EQ(c[1]["restart_count"], 4);
    EXPECT_EQ(c[2]["name"], "cache");  // known only from the restart listing
    EXPECT_TRUE(c[2]["cpu_percent"].is_null());
    EXPECT_TRUE(r.value["error"].is_null());

    answer("stats_rc", "125");
    auto failed = call("docker_stats", {{"serverId", "s1"}});
    ASSERT_TRUE(failed.ok) << failed.text;
    EXPECT_EQ(failed.value["error"], "stats exited with status 125: stats need cgroups");
    EXPECT_EQ(failed.value["containers"].size(), 3u);
}

TEST_F(ContainerCommands, ImagesVolumesAndTheDanglingRemoval) {
    start("s1");
    start("prod");
    set_environment("prod", "production");
    auto images = call("docker_images", {{"serverId", "s1"}});
    ASSERT_TRUE(images.ok) << images.text;
    ASSERT_EQ(images.value["images"].size(), 5u);
    EXPECT_EQ(images.value["images"][0]["containers"], json::array({"web"}));
    EXPECT_EQ(images.value["images"][1]["size_bytes"], 1200000000);
    EXPECT_TRUE(images.value["images"][3]["dangling"].get<bool>());
    EXPECT_FALSE(images.value["images"][2]["dangling"].get<bool>());

    auto volumes = call("docker_volumes", {{"serverId", "s1"}});
    ASSERT_TRUE(volumes.ok) << volumes.text;
    EXPECT_EQ(volumes.value["volumes"], json::parse(R"J([{"name":"shop_pgdata","driver":"local",
                  "mountpoint":"/var/lib/docker/volumes/shop_pgdata/_data","compose_project":"shop",
                  "size_bytes":48500000,"containers":["db"]},{"name":"spare","driver":"local",
                  "mountpoint":"/var/lib/docker/volumes/spare/_data","compose_project":null,
                  "size_bytes":0,"containers":[]}])J"));
    EXPECT_TRUE(volumes.value["sizes_error"].is_null());
    EXPECT_TRUE(called("system|df|-v"));  // through the fake timeout

    struct Bad {
        std::string server;
        json ids;
        bool confirmed;
        std::string field;
    };
    const Bad bad[] = {
        {"s1", json::array(), false, "imageIds"},
        {"s1", json(std::vector<std::string>(501, kDangling)), false, "imageIds"},
        {"s1", json::array({std::string(64, 'D')}), false, "imageIds"},
        {"prod", json::array({kDangling}), false, "productionConfirmed"},
    };
    for (const auto& b : bad) {
        auto r = call(
            "docker_remove_dangling_images",
            {{"serverId", b.server}, {"imageIds", b.ids}, {"productionConfirmed", b.confirmed}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.field(), b.field);
    }
    EXPECT_FALSE(called("image|ls|--filter"));

    auto removed =
        call("docker_remove_dangling_images", {{"serverId", "s1"},
                                               {"imageIds", {"sha256:" + kDangling, kRetagged}},
                                               {"productionConfirmed", false}});
    ASSERT_TRUE(removed.ok) << removed.text;
    EXPECT_EQ(removed.value["exit_code"], 0);
    EXPECT_EQ(removed.value["stdout"], "Deleted: sha256:" + kDangling + "\nskipped " + kRetagged +
                                           ": no longer a dangling image\n");
    // Every call after the lock check is audited, refusals included.
    EXPECT_EQ(audit_column("outcome", "container.action"),
              (std::vector<std::string>{"failed", "failed", "failed", "failed", "ok"}));
    EXPECT_EQ(audit_column("target", "container.action").back(),
              kDangling.substr(0, 12) + " " + kRetagged.substr(0, 12));
    EXPECT_EQ(audit_column("detail", "container.action").back(), "remove dangling images · 2");
}

TEST_F(ContainerCommands, ComposeFileActionsAndServiceStatus) {
    const auto compose = engine / "compose.yml";
    write_file(compose,
               "services:\r\n  db:\r\n    image: postgres:16\r\n    environment:\r\n"
               "      POSTGRES_PASSWORD: hunter2\r\n");
    start("s1");
    auto file = call("docker_compose_file", {{"serverId", "s1"}, {"path", compose.string()}});
    ASSERT_TRUE(file.ok) << file.text;
    EXPECT_EQ(
        file.value["stdout"],
        "services:\n  db:\n    image: postgres:16\n    environment:\n"
        "      POSTGRES_PASSWORD: \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
        "\xE2\x80\xA2");
    auto rel = call("docker_compose_file", {{"serverId", "s1"}, {"path", "compose.yml"}});
    EXPECT_EQ(rel.field(), "path");
    EXPECT_EQ(rel.message(), "path must be an absolute path without control characters");

    docker_inventory::DockerUpdates cached;
    cached.checked_at_ms = clock.wall_ms();
    const json action = {{"serverId", "s1"},          {"action", "up"},
                         {"project", "shop"},         {"configFiles", {"/srv/shop/compose.yml"}},
                         {"workingDir", "/srv/shop"}, {"productionConfirmed", false},
                         {"service", "web"}};
    struct Case {
        std::string what;
        std::string compose_rc;  // of "docker compose version"
        bool keep_docker_compose;
        std::string stdout_text;
        int exit_code;
    };
    const Case cases[] = {
        {"docker compose", "0", true,
         "compose front end: docker compose -p shop --project-directory /srv/shop -f "
         "/srv/shop/compose.yml up -d --no-deps web\n",
         0},
        {"docker-compose", "1", true,
         "docker-compose -p shop --project-directory /srv/shop -f /srv/shop/compose.yml up -d "
         "--no-deps web\n",
         0},
        {"none", "1", false, "", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer("compose_rc", c.compose_rc);
        if (!c.keep_docker_compose) fs::remove(engine / "docker-compose");
        docker_inventory::remember_updates("s1", cached);
        auto r = call("docker_compose_action", action);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value["stdout"], c.stdout_text);
        EXPECT_EQ(r.value["exit_code"], c.exit_code);
        if (c.exit_code == 127) {
            EXPECT_EQ(r.value["stderr"],
                      "no compose command found (docker compose, docker-compose or podman "
                      "compose)\n");
        }
        // A successful action drops the remembered insights; a failed one keeps them.
        EXPECT_EQ(docker_inventory::cached_updates("s1", clock.wall_ms()).has_value(),
                  c.exit_code != 0);
    }
    EXPECT_EQ(audit_column("outcome", "container.action"),
              (std::vector<std::string>{"ok", "failed"}));  // the two alike merge
    EXPECT_EQ(audit_column("detail", "container.action").back(),
              "compose up web · exit status 127");
    docker_inventory::forget_updates("s1");

    auto bad = call("docker_compose_action", {{"serverId", "s1"},
                                              {"action", "up"},
                                              {"project", "shop"},
                                              {"configFiles", json::array()},
                                              {"productionConfirmed", false}});
    EXPECT_EQ(bad.field(), "configFiles");

    auto status = call("docker_compose_service_status",
                       {{"serverId", "s1"}, {"project", "shop"}, {"service", "db"}});
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.value["containers"],
              json::parse(R"J([{"name":"db","image_id":")J" + std::string(64, '2') +
                          R"J(","restart_count":0,"state":"running",
                                                      "health":null}])J"));
    EXPECT_EQ(status.value["image_ref"], "postgres:16");
    ASSERT_EQ(status.value["images"].size(), 2u);
    EXPECT_EQ(status.value["images"][1]["repo_digests"],
              json::array({"postgres@sha256:" + std::string(64, '5')}));
}

TEST_F(ContainerCommands, UpdateInsightsAndTheirCache) {
    answer("slow_ref", "redis:7");
    answer("digests_" + std::string(64, '3'), "[\"redis@sha256:" + std::string(64, '7') + "\"]");
    start("s1");
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::hours(1000)));
    const std::int64_t t0 = clock.wall_ms();
    auto first = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", false}});
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value["tool"], "imagetools");
    EXPECT_FALSE(first.value["cached"].get<bool>());
    std::map<std::string, std::string> statuses;
    for (const auto& i : first.value["images"])
        statuses[i["reference"]] =
            i["status"].get<std::string>() +
            (i["detail"].is_null() ? "" : " " + i["detail"].get<std::string>());
    EXPECT_EQ(statuses,
              (std::map<std::string, std::string>{{"nginx:1.25", "up_to_date"},
                                                  {"postgres:16", "update_available"},
                                                  {"redis:7", "failed timed out after 20 s"}}));

    struct Case {
        std::string what;
        std::int64_t at;
        bool refresh;
        bool cached;
    };
    const Case cases[] = {
        {"served", t0 + 21'599'999, false, true},
        {"expired at the boundary", t0 + 21'600'000, false, false},
        {"refresh", t0 + 21'600'001, true, false},
        {"a time before the entry", t0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(engine / "calls");
        clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.at)));
        auto r = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", c.refresh}});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value["cached"].get<bool>(), c.cached);
        EXPECT_EQ(engine_calls().empty(), c.cached);
        if (c.cached) {
            EXPECT_EQ(r.value["checked_at_ms"], t0);
        }
    }

    // A failed listing is not stored and leaves the older entry.
    answer("ps_rc", "1");
    const std::string docker = read_file(engine / "docker");
    write_file(engine / "docker",
               "#!/bin/sh\ncase \"$1 $2\" in 'ps -q') echo 'ps broke' >&2; exit 1;; esac\n" +
                   docker.substr(docker.find('\n') + 1),
               0755);
    auto failed = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", true}});
    ASSERT_TRUE(failed.ok) << failed.text;
    EXPECT_EQ(failed.value["error"], "ps exited with status 1: ps broke");
    auto still = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", false}});
    EXPECT_TRUE(still.value["cached"].get<bool>());

    // A policy refusal hides the cached answer.
    apply_policy({{"execution.remote_commands", false}});
    auto refused = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", false}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code(), "policy.denied");
    EXPECT_EQ(audit_column("outcome", "container.action"), (std::vector<std::string>{"denied"}));
    docker_inventory::forget_updates("s1");
}

// A hostile engine's image reference with spaces comes back whole, with its own id, and is never
// handed to a registry lookup.
TEST_F(ContainerCommands, UpdateInsightsReadNamesWithSpacesWhole) {
    const std::string id(64, '4');
    answer("containers", read_file(engine / "containers") + std::string(64, 'f') +
                             "|evil|evil image:with spaces|" + id + "||\n");
    answer("digests_" + id, "[\"evil@sha256:" + std::string(64, '8') + "\"]");
    start("s1");
    auto r = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", true}});
    ASSERT_TRUE(r.ok) << r.text;
    const json* evil = nullptr;
    for (const auto& i : r.value["images"])
        if (i["containers"] == json::array({"evil"})) evil = &i;
    ASSERT_TRUE(evil) << r.value.dump();
    EXPECT_EQ((*evil)["reference"], "evil image:with spaces");
    EXPECT_EQ((*evil)["image_id"], id);
    EXPECT_EQ((*evil)["status"], "failed");
    EXPECT_EQ((*evil)["detail"], "not a reference a registry can be asked about");
    EXPECT_FALSE(called("buildx|imagetools|inspect|--|evil"));
    for (const auto& i : r.value["images"]) {  // the others as before
        if (i["reference"] == "nginx:1.25") {
            EXPECT_EQ(i["status"], "up_to_date");
        }
    }
    docker_inventory::forget_updates("s1");
}

TEST_F(ContainerCommands, UpdateInsightsThroughManifestAndOnPodmanLikeServers) {
    answer("buildx_rc", "1");
    answer(
        "manifest_nginx_1.25",
        R"J([{"Descriptor":{"digest":"sha256:ff"},"SchemaV2Manifest":{"config":{"digest":"sha256:)J" +
            std::string(64, '1') + R"J("}}},{"Descriptor":{"digest":"sha256:ee"}}])J");
    start("s1");
    auto r = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", true}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["tool"], "manifest");
    EXPECT_EQ(r.value["images"][0]["reference"], "nginx:1.25");
    EXPECT_EQ(r.value["images"][0]["status"], "up_to_date");
    EXPECT_TRUE(r.value["images"][0]["registry_digest"].is_null());
    EXPECT_EQ(r.value["images"][1]["status"], "failed");  // no manifest for it
    EXPECT_EQ(r.value["images"][2]["status"], "local");
    // No lookup tool at all: nothing is looked up.
    answer("manifest_rc", "1");
    auto none = call("docker_update_insights", {{"serverId", "s1"}, {"refresh", true}});
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.value["tool"], "none");
    EXPECT_EQ(none.value["images"][0]["status"], "unavailable");
    docker_inventory::forget_updates("s1");
}

}  // namespace
}  // namespace klv::test
