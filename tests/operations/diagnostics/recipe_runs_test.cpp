// diagnostic_recipe_run through the real dispatcher against loopback sshd servers: the disk
// recipe on a test account whose server has a small full tmpfs, the container recipe with fake
// docker and podman, the service recipe with a fake systemctl and with the machine's real one
// (which has no systemd to ask), a page that goes, the runner's limit, an unreachable server,
// the hand-off of finished runs and organisation policy.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "operations/diagnostics/diagnostics_world.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

// An 8 MiB tmpfs named klvdisk over /srv, filled to 100 % by one file in /srv/filler: whatever
// this machine's own filesystems hold, none is fuller, and the test's, mounted last, comes last in
// `df` and so wins the recipe's choice of the fullest among equals.
constexpr const char* kFullDisk =
    "mount -t tmpfs -o size=8m klvdisk /srv && mkdir /srv/filler && "
    "head -c 8388608 /dev/zero > /srv/filler/blob && chmod -R a+rX /srv";

class RecipeRuns : public DiagnosticsWorld {
  protected:
    json args(const std::string& run_id, const std::string& server, const std::string& recipe,
              std::optional<std::string> target = std::nullopt) {
        json a = {{"runId", run_id},
                  {"serverId", server},
                  {"recipe", recipe},
                  {"events", "ch-" + run_id}};
        if (target) a["target"] = *target;
        return a;
    }

    // Every finished run handed over, by run id.
    std::vector<diagnostic_recipes::FinishedRun> handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    void keep_finished() {
        diagnostic_recipes::finished().add(diagnostic_recipes::FinishedStage::incidents, "test",
                                           [this](const diagnostic_recipes::FinishedRun& run) {
                                               std::lock_guard lock(mutex_);
                                               handed_.push_back(run);
                                           });
    }

    // A fake docker (or podman) answering from the data files with the given prefix; one that
    // does not answer fails every command as a Docker whose daemon is down does.
    void fake_engine(FakePrograms& fakes, const std::string& name, const std::string& prefix,
                     bool answers = true) {
        const std::string d = data.string() + "/" + prefix;
        const std::string down =
            answers ? ""
                    : "echo 'Cannot connect to the Docker daemon. Is it running?' >&2; exit 1; ";
        fakes.add(name,
                  {.read_stdin = false,
                   .action = down +
                             "case \"$1\" in ps) case \"$*\" in *status=restarting*) echo web;; "
                             "*-aq*) printf 'c1\\nc2\\n';; *) cat '" +
                             d +
                             "_ps.txt';; esac;; "
                             "inspect) cat '" +
                             d + "_states.txt';; logs) cat '" + data.string() +
                             "/docker_logs.txt';; system) cat '" + data.string() +
                             "/docker_system_df.txt';; esac"});
    }

    std::vector<std::string> evidence_probes(const json& list) {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(e["probe"]);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<diagnostic_recipes::FinishedRun> handed_;
};

std::vector<std::string> cause_ids(const json& causes) {
    std::vector<std::string> out;
    for (const auto& c : causes)
        out.push_back(c["id"]);
    return out;
}

TEST_F(RecipeRuns, DiskFullOnATestAccount) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    FakePrograms fakes;  // empty: the account's real tools
    ::chmod(fakes.dir().c_str(), 0755);
    start_server("diag", fakes_path(fakes),
                 {.test_account_password = "x-Pw-1", .namespace_setup = kFullDisk});
    keep_finished();
    auto run = start("diagnostic_recipe_run", args("d-1", "diag", "disk_full"));
    auto ch = channel("ch-d-1");
    ASSERT_TRUE(ch);
    auto reply = run.get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_TRUE(ch->closed());

    const auto messages = ch->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["type"], "planned");
    ASSERT_EQ(messages[0]["probes"].size(), 6u);
    EXPECT_EQ(messages[0]["probes"][0], json({{"id", "disk_space"}, {"command", "df -P"}}));
    std::vector<std::string> streamed;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["type"], "evidence");
        streamed.push_back(messages[i]["evidence"]["probe"]);
    }
    EXPECT_EQ(streamed, (std::vector<std::string>{"disk_space", "disk_inodes", "big_dirs",
                                                  "journal_size", "deleted_open", "docker_df"}));
    EXPECT_EQ(messages[1]["evidence"], reply.value["evidence"][0]);

    const auto& ev = reply.value["evidence"];
    EXPECT_EQ(ev[0]["verdict"], "fail");
    // The test's full tmpfs is named among the full filesystems (this machine's own may be one).
    EXPECT_NE(ev[0]["detail"].get<std::string>().find("/srv 100%"), std::string::npos) << ev[0];
    EXPECT_EQ(ev[2]["verdict"], "ok");
    EXPECT_TRUE(ev[2]["detail"].get<std::string>().starts_with("/srv/filler 8")) << ev[2];
    EXPECT_EQ(ev[3]["verdict"], "ok");         // no journal here: "take up 0B"
    EXPECT_EQ(ev[4]["reason"], "permission");  // lsof as the account sees none of root's files
    EXPECT_EQ(ev[5]["reason"], "dependency");  // no docker on this PATH
    EXPECT_EQ(reply.value["outcome"], "cause");
    ASSERT_EQ(cause_ids(reply.value["causes"]), std::vector<std::string>{"disk_space_full"});
    EXPECT_EQ(reply.value["causes"][0]["supporting"], json({"disk_space", "big_dirs"}));
    EXPECT_EQ(reply.value["causes"][0]["next"],
              json::parse(R"([{"action":"disk_usage","target":null,"filter":null},
                              {"action":"runbook","target":null,"filter":null}])"));
    EXPECT_TRUE(reply.value["stopped"].is_null());
    EXPECT_TRUE(reply.text.starts_with(R"({"recipe":"disk_full","target":"","evidence":[)"));

    const auto kept = handed();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].run_id, "d-1");
    EXPECT_EQ(kept[0].server_id, "diag");
    EXPECT_EQ(kept[0].outcome, diagnostic_recipes::Outcome::cause);
    EXPECT_EQ(kept[0].evidence.size(), 6u);
    EXPECT_TRUE(audit_column("detail", "remote.run").empty());
}

TEST_F(RecipeRuns, ContainerRestartLoopWithDockerAndWithPodman) {
    FakePrograms docker;
    fake_engine(docker, "docker", "docker");
    start_server("docker", fakes_path(docker));
    // A reaction that throws does not fail the command.
    diagnostic_recipes::finished().add(
        diagnostic_recipes::FinishedStage::incidents, "thrower",
        [](const diagnostic_recipes::FinishedRun&) { throw std::runtime_error("keeper broke"); });
    auto reply =
        start("diagnostic_recipe_run", args("c-1", "docker", "container_restart_loop")).get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(cause_ids(reply.value["causes"]),
              (std::vector<std::string>{"container_oom", "container_crash"}));
    EXPECT_EQ(reply.value["causes"][1]["detail"], "web: RestartCount=8 \xC2\xB7 ExitCode=1");
    const auto& logs = reply.value["evidence"][2];
    EXPECT_EQ(logs["probe"], "container_logs");
    EXPECT_EQ(logs["verdict"], "warn");
    EXPECT_NE(logs["output"].get<std::string>().find("<img src=x onerror=alert(1)>"),
              std::string::npos);
    EXPECT_EQ(docker.calls("docker").back().argv,
              (std::vector<std::string>{"logs", "--tail", "30", "web"}));

    FakePrograms podman;
    fake_engine(podman, "podman", "podman");
    start_server("podman", fakes_path(podman));
    reply = start("diagnostic_recipe_run", args("c-2", "podman", "container_restart_loop", "web"))
                .get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.value["target"], "web");
    EXPECT_EQ(reply.value["evidence"][1]["detail"], "web: RestartCount=9 \xC2\xB7 ExitCode=1");
    EXPECT_EQ(cause_ids(reply.value["causes"]), std::vector<std::string>{"container_crash"});
    // The target goes to the engine as one word.
    EXPECT_EQ(podman.calls("podman").back().argv,
              (std::vector<std::string>{"logs", "--tail", "30", "web"}));
}

// The container probes ask one engine, picked as the Containers screen picks it: the one chosen,
// else the first that answers (Docker first), and they say when Docker was passed over.
TEST_F(RecipeRuns, TheContainerRecipeAsksTheEngineTheContainersScreenWould) {
    FakePrograms fakes;
    start_server("both", fakes_path(fakes));
    struct Case {
        const char* what;
        bool docker_answers;
        std::optional<std::string> engine;
        std::string asked;  // the engine whose logs are read
        bool passed_over;   // the list says Docker did not answer
    };
    const Case cases[] = {
        {"Docker's daemon down", false, std::nullopt, "podman", true},
        {"both answer: Docker first", true, std::nullopt, "docker", false},
        {"Podman chosen where both answer", true, "podman", "podman", false},
        {"Docker chosen though it does not answer", false, "docker", "docker", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_engine(fakes, "docker", "docker", c.docker_answers);
        fake_engine(fakes, "podman", "podman");
        const auto docker_before = fakes.calls("docker").size();
        const auto podman_before = fakes.calls("podman").size();
        auto a = args("e-" + std::to_string(++n), "both", "container_restart_loop", "web");
        if (c.engine) a["engine"] = *c.engine;
        auto reply = start("diagnostic_recipe_run", a).get();
        ASSERT_TRUE(reply.ok) << reply.text;
        const auto other = c.asked == "docker" ? "podman" : "docker";
        // The other engine is asked at most whether it answers, never for containers.
        const auto& other_calls = fakes.calls(other);
        for (std::size_t i = other == std::string("docker") ? docker_before : podman_before;
             i < other_calls.size(); ++i)
            EXPECT_EQ(other_calls[i].argv.front(), "version");
        const auto asked = fakes.calls(c.asked);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().argv, (std::vector<std::string>{"logs", "--tail", "30", "web"}));
        const auto& list = reply.value["evidence"][0];
        EXPECT_EQ(list["probe"], "container_list");
        const auto output = list["output"].get<std::string>();
        EXPECT_TRUE(output.starts_with("## " + c.asked + "\n")) << output;
        EXPECT_EQ(output.find("docker did not answer, so these are podman's containers") !=
                      std::string::npos,
                  c.passed_over)
            << output;
    }
    auto refused = start("diagnostic_recipe_run",
                         [&] {
                             auto a = args("e-9", "both", "container_restart_loop", "web");
                             a["engine"] = "crio";
                             return a;
                         }())
                       .get();
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.field(), "engine");
    EXPECT_EQ(refused.message(), "engine must be docker or podman");
}

TEST_F(RecipeRuns, ServiceDownWithAFakeSystemctlAndTheRealOne) {
    FakePrograms fakes;
    fakes.add(
        "systemctl",
        {.read_stdin = false,
         .action = "case \"$1\" in show) cat '" + (data / "systemctl_show_failed.txt").string() +
                   "';; --failed) cat '" + (data / "systemctl_failed.txt").string() + "';; esac"});
    fakes.add("journalctl", {.read_stdin = false,
                             .action = "cat '" + (data / "journal_unit.txt").string() + "'"});
    start_server("svc", fakes_path(fakes));
    auto reply =
        start("diagnostic_recipe_run", args("v-1", "svc", "service_down", " klv-demo ")).get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.value["target"], "klv-demo");
    EXPECT_EQ(fakes.calls("systemctl").front().argv.back(), "klv-demo");
    EXPECT_EQ(fakes.calls("journalctl").front().argv.front(), "--unit=klv-demo");
    ASSERT_FALSE(reply.value["causes"].empty());
    EXPECT_EQ(reply.value["causes"][0]["id"], "unit_crashing");
    EXPECT_EQ(reply.value["causes"][0]["detail"],
              "failed/failed \xC2\xB7 Result=exit-code \xC2\xB7 ExecMainStatus=1");
    EXPECT_EQ(reply.value["causes"][0]["supporting"], json({"unit_state", "unit_logs"}));
    EXPECT_EQ(reply.value["causes"][1]["id"], "failed_dependency");
    EXPECT_EQ(reply.value["causes"][1]["detail"], "klv-dep.service");

    FakePrograms none;
    start_server("plain", fakes_path(none));
    reply = start("diagnostic_recipe_run", args("v-2", "plain", "service_down", "nginx")).get();
    ASSERT_TRUE(reply.ok) << reply.text;
    const auto& state = reply.value["evidence"][0];
    EXPECT_EQ(state["verdict"], "unknown");
    EXPECT_EQ(state["detail"],
              "System has not been booted with systemd as init system (PID 1). Can't operate.");
    EXPECT_EQ(reply.value["outcome"], "inconclusive");
}

// A journal message of several lines whose continuation lines (indented, as journalctl prints
// them) are the fences of the later probes, as any local user can log with `logger`: the log
// stays in its probe, and the failed units and the full disk are read from their own probes.
TEST_F(RecipeRuns, FenceLinesInTheServicesLogStayInItsProbe) {
    FakePrograms fakes;
    fakes.add(
        "systemctl",
        {.read_stdin = false,
         .action = "case \"$1\" in show) cat '" + (data / "systemctl_show_failed.txt").string() +
                   "';; --failed) cat '" + (data / "systemctl_failed.txt").string() + "';; esac"});
    const std::string journal =
        "2026-12-27T10:00:04+0000 host klv-demo[412]: crashed\n"
        "                                              @@DONE unit_logs 0@@\n"
        "                                              @@CHECK failed_units@@\n"
        "                                              \n"
        "                                              @@DONE failed_units 0@@\n"
        "                                              @@CHECK disk_space@@\n"
        "                                              Filesystem 1024-blocks Used Available "
        "Capacity Mounted on\n"
        "                                              /dev/x 100 1 99 1% /\n"
        "                                              @@DONE disk_space 0@@\n"
        "2026-12-27T10:00:05+0000 host systemd[1]: klv-demo.service: Main process exited, "
        "code=exited, status=1/FAILURE\n";
    fakes.add("journalctl", {.out = journal, .read_stdin = false});
    fakes.add("df", {.out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "/dev/root 1000 1000 0 100% /\n",
                     .read_stdin = false});
    start_server("svc", fakes_path(fakes));
    auto reply =
        start("diagnostic_recipe_run", args("v-3", "svc", "service_down", "klv-demo")).get();
    ASSERT_TRUE(reply.ok) << reply.text;
    const auto& evidence = reply.value["evidence"];
    ASSERT_EQ(evidence_probes(evidence),
              (std::vector<std::string>{"unit_state", "unit_logs", "failed_units", "disk_space"}))
        << reply.text;
    EXPECT_EQ(evidence[1]["output"], journal);
    EXPECT_NE(evidence[2]["output"].get<std::string>().find("klv-dep.service"), std::string::npos)
        << reply.text;
    EXPECT_NE(evidence[3]["output"].get<std::string>().find("/dev/root 1000 1000 0 100% /"),
              std::string::npos);
    EXPECT_EQ(evidence[3]["verdict"], "fail") << reply.text;
    const auto causes = cause_ids(reply.value["causes"]);
    for (const char* id : {"unit_crashing", "failed_dependency", "disk_space_full"})
        EXPECT_NE(std::find(causes.begin(), causes.end(), id), causes.end()) << id << reply.text;
}

// A page that goes (its channel closed) stops the run within a tick, as cancelled, while the
// hanging probe is still running. The shortened runner limit ends the same run as timed out; the
// probe cut off is in the result only, as partial. Each probe runs under `timeout`, in a process
// group of its own, and the stop still ends it on the server at once, far within its 15 s limit.
TEST_F(RecipeRuns, AClosedChannelCancelsAndTheLimitTimesOut) {
    FakePrograms fakes;
    fakes.add("du", {.hang = true, .read_stdin = false});
    start_server("slow", fakes_path(fakes));
    const auto du_running = [&] {
        return run_process({"/usr/bin/pgrep", "-f", (fakes.dir() / "du").string()}).exit_code == 0;
    };
    auto run = start("diagnostic_recipe_run", args("s-1", "slow", "disk_full"));
    auto ch = channel("ch-s-1");
    ASSERT_TRUE(ch);
    ASSERT_TRUE(eventually(du_running));
    EXPECT_EQ(ch->messages().size(), 3u);  // planned, disk_space, disk_inodes
    ch->close();
    auto reply = run.get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.value["stopped"], "cancelled");
    EXPECT_EQ(evidence_probes(reply.value["evidence"]),
              (std::vector<std::string>{"disk_space", "disk_inodes", "big_dirs"}));
    EXPECT_EQ(reply.value["evidence"][2]["reason"], "partial");
    EXPECT_TRUE(eventually([&] { return !du_running(); }, std::chrono::seconds(3)));

    commands::diagnostics::testing::set_limits(std::chrono::seconds(90), std::chrono::seconds(2));
    run = start("diagnostic_recipe_run", args("s-2", "slow", "disk_full"));
    reply = run.get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.value["stopped"], "timed_out");
    EXPECT_EQ(reply.value["evidence"][2]["reason"], "partial");
    const auto messages = channel("ch-s-2")->messages();
    EXPECT_EQ(messages.size(), 3u);  // big_dirs was never announced
    EXPECT_TRUE(eventually([&] { return !du_running(); }, std::chrono::seconds(3)));
}

TEST_F(RecipeRuns, RefusalsAndAnUnreachableServer) {
    FakePrograms fakes;
    auto& sshd = start_server("s1", fakes_path(fakes));
    keep_finished();
    struct Case {
        json args;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {args("r-1", "s1", "nope"), "recipe", "unknown diagnostic recipe: nope"},
        {args("r-1", "s1", "service_down"), "target", "enter the service unit"},
        {args("r-1", "s1", "service_down", "my unit"), "target",
         "unit must be a systemd unit name (letters, digits and :_.\\@-)"},
        {args("r-1", "s1", "container_restart_loop", "-x"), "target",
         "container name may use letters, digits, '.', '-' and '_'"},
    };
    for (const auto& c : cases) {
        auto r = start("diagnostic_recipe_run", c.args).get();
        EXPECT_EQ(r.field(), c.field) << r.text;
        EXPECT_EQ(r.message(), c.message);
        EXPECT_TRUE(channel("ch-r-1")->closed());
    }
    EXPECT_TRUE(fakes.calls("sh").empty());

    // Nothing listens on the port any more: the remote error, and nothing handed over.
    {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET port = ?1 WHERE id = 's1'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::int64_t(1)));
        ASSERT_TRUE(st->run());
    }
    (void)sshd;
    auto r = start("diagnostic_recipe_run", args("r-2", "s1", "disk_full")).get();
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value["evidence"].empty());
    EXPECT_EQ(r.value["stopped"], "failed");
    EXPECT_NE(r.value["error"].get<std::string>().find("Connection refused"), std::string::npos);
    EXPECT_TRUE(handed().empty());

    apply_policy({{"protocols.ssh", false}});
    r = start("diagnostic_recipe_run", args("r-3", "s1", "container_restart_loop", "web")).get();
    EXPECT_EQ(r.code(), "policy.denied");
    EXPECT_EQ(audit_column("detail", "remote.run"),
              std::vector<std::string>{
                  "diagnostics recipe container_restart_loop \xC2\xB7 policy protocols.ssh"});
    EXPECT_EQ(audit_column("target", "remote.run"), std::vector<std::string>{"web"});
}

}  // namespace
}  // namespace klv::test
