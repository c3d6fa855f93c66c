// Saved runbook steps through the real dispatcher against a loopback sshd: every refusal with the
// gates before it passed, each leaving one "runbook.step" audit row; steps and rollbacks that
// run; a runbook secret that reaches the server on standard input and no process's arguments;
// the approval gate opened by a cached approval of the plan's hash; the secret store command.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "os/process_group.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/commands/saved_step.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "store/keyring/memory_backend.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRevision = "2026-02-01T10:00:00+00:00";

const char* const kRunbook = R"(name: Deploy
on_failure: rollback
variables:
  region: ''
  addr: {type: host}
  pw: {type: secret}
steps:
  - {name: hello, command: 'echo hello {{region}}', rollback: 'echo undo'}
  - {name: eu only, command: 'echo eu', when: 'vars.region == "eu"'}
  - {name: wipe, command: 'rm -rf /tmp/klv-none-{{region}}'}
  - {name: no undo, command: 'true'}
)";

const char* const kSecretRunbook = R"(name: Secret
variables:
  pw: {type: secret}
steps:
  - {name: digest, command: 'sleep 2; printf %s {{pw}} | sha256sum'}
)";

class SavedStep : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(60s));
        child_cancel::testing::reset();
        sshd_ = std::make_unique<Sshd>();
        trust({sshd_.get()});
        add_server("web-1", *sshd_);
        add_server("prod-1", *sshd_);
        {
            auto db = state->db.lock();
            ASSERT_TRUE(
                db->exec("UPDATE servers SET environment = 'Production' WHERE id = 'prod-1'"));
            ASSERT_TRUE(db->exec("UPDATE servers SET environment = 'staging' WHERE id = 'web-1'"));
        }
        save_runbook("r1", kRunbook);
        save_runbook("s1", kSecretRunbook);
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        serve(std::move(table));
        use_policy(json::object());
    }
    void TearDown() override {
        account::testing::set_built_in(std::nullopt, std::nullopt);
        SshCommandWorld::TearDown();
    }

    void save_runbook(const std::string& id, const std::string& yaml) {
        auto db = state->db.lock();
        auto q = db->prepare(
            "INSERT OR REPLACE INTO runbooks (id, name, description, content_yaml, builtin, "
            "created_at, updated_at) VALUES (?1, ?1, '', ?2, 0, ?3, ?3)");
        ASSERT_TRUE(q);
        ASSERT_TRUE(q->bind(1, id));
        ASSERT_TRUE(q->bind(2, yaml));
        ASSERT_TRUE(q->bind(3, kRevision));
        ASSERT_TRUE(q->run());
    }

    // The organisation's policies, signed in as test::kUserId on an account origin.
    void use_policy(const json& policies) {
        auto db = state->db.lock();
        org_.apply(*db, policies, "member");
        account::testing::set_built_in("https://account.example", org_.key().public_pem());
    }

    json step_args(json extra = json::object()) {
        json args = {{"runbookId", "r1"},
                     {"serverId", "web-1"},
                     {"stepIndex", 0},
                     {"variables", {{"region", "us"}, {"addr", sshd_->host()}, {"pw", "db_pw"}}},
                     {"expectedRevision", kRevision},
                     {"confirmed", false}};
        for (const auto& [k, v] : extra.items())
            args[k] = v;
        return args;
    }

    // Events, not rows: the log folds repeats of one event into a count.
    std::size_t step_rows() {
        std::size_t n = 0;
        for (const auto& count : audit_column("count", "runbook.step"))
            n += std::stoul(count);
        return n;
    }

    std::unique_ptr<Sshd> sshd_;
    vault::platform::ScopedMemoryKeyring keyring_;
    OrgPolicy org_;
};

TEST_F(SavedStep, EachRefusalAfterTheGatesBeforeIt) {
    struct Case {
        std::string what;
        json policy;
        json args;
        std::string code;
        std::string field_or_policy;
        std::string message;
    };
    const Case cases[] = {
        {"runbooks forbidden",
         {{"execution.runbooks", false}},
         {},
         "policy.denied",
         "execution.runbooks",
         ""},
        {"revision changed",
         {},
         {{"expectedRevision", "2026-02-01T10:00:00Z"}},
         "validation.invalid_value",
         "runbook_revision",
         "runbook changed after preparation; prepare it again before execution"},
        {"a missing value",
         {},
         {{"variables", {{"addr", ""}}}},
         "validation.invalid_value",
         "variables",
         "runbook has unresolved variables: region"},
        {"index equal to the count",
         {},
         {{"stepIndex", 4}},
         "validation.invalid_value",
         "step_index",
         "runbook step index 4 is out of range"},
        {"a host of no target",
         {},
         {{"variables", {{"region", "us"}, {"addr", "10.9.9.9"}}}},
         "validation.invalid_value",
         "variables",
         "addr must be the address of one of this run's targets"},
        {"condition false",
         {},
         {{"stepIndex", 1},
          {"earlierResults", json::array({{{"name", "hello"},
                                           {"command", "x"},
                                           {"stdout", ""},
                                           {"stderr", ""},
                                           {"exit_code", 0},
                                           {"status", "success"},
                                           {"extra", 1}}})}},
         "validation.invalid_value",
         "when",
         "step 2 is skipped: its condition is false"},
        {"a destructive step unconfirmed",
         {},
         {{"stepIndex", 2}},
         "validation.invalid_value",
         "confirmation",
         "this rendered runbook step requires explicit confirmation"},
        {"a rollback of a step without one",
         {},
         {{"stepIndex", 3}, {"rollback", true}},
         "validation.invalid_value",
         "rollback",
         "runbook step 4 has no rollback"},
        {"a harmless rollback on a \"Production\" server",
         {},
         {{"serverId", "prod-1"}, {"rollback", true}},
         "validation.invalid_value",
         "confirmation",
         "this rollback targets production or is risky and requires explicit confirmation"},
        {"confirm-all",
         {{"execution.confirm_all", true}},
         {},
         "policy.denied",
         "execution.confirm_all",
         "Your organization's policy requires an explicit confirmation for every target and "
         "step. Confirm to continue."},
        {"a secret not stored",
         {},
         {{"runbookId", "s1"}, {"variables", {{"pw", "db_pw"}}}},
         "validation.invalid_value",
         "variables",
         "the runbook secret db_pw is not stored on this device; set it next to the variable"},
        {"approval needed",
         {{"execution.runbook_approval", "all"}},
         {},
         "policy.denied",
         "execution.runbook_approval",
         "Blocked by your organization's policy: this run needs a second person's approval of "
         "this exact plan; request one first"},
    };
    std::size_t rows = step_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_policy(c.policy);
        auto reply = call("runbook_execute_saved_step", step_args(c.args));
        ASSERT_FALSE(reply.ok) << reply.text;
        EXPECT_EQ(reply.code(), c.code);
        const auto& context = reply.value["context"];
        const std::string named =
            context.contains("field") ? context.value("field", "") : context.value("policy", "");
        EXPECT_EQ(named, c.field_or_policy) << reply.text;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.message(), c.message);
        }
        EXPECT_EQ(step_rows(), ++rows);
    }
    EXPECT_EQ(audit_column("detail", "runbook.step").front(),
              "runbook r1 step 1 · policy execution.runbooks");

    set_locked(*state, true);
    EXPECT_EQ(call("runbook_execute_saved_step", step_args(), true).code(), "app.locked");
    EXPECT_EQ(step_rows(), rows);
}

TEST_F(SavedStep, StepsAndRollbacksRun) {
    auto ran = call("runbook_execute_saved_step", step_args());
    ASSERT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(ran.value["status"], "success");
    EXPECT_EQ(ran.value["stdout"], "hello us\n");
    EXPECT_EQ(ran.value["command"], "echo hello 'us'");
    EXPECT_FALSE(ran.value.contains("rollback_of"));

    // A harmless rollback runs unconfirmed on staging, and with confirmation on "Production".
    auto undo = call("runbook_execute_saved_step", step_args({{"rollback", true}}));
    ASSERT_TRUE(undo.ok) << undo.text;
    EXPECT_EQ(undo.value["stdout"], "undo\n");
    EXPECT_EQ(undo.value["rollback_of"], 0);
    auto prod = call("runbook_execute_saved_step",
                     step_args({{"serverId", "prod-1"}, {"rollback", true}, {"confirmed", true}}));
    ASSERT_TRUE(prod.ok) << prod.text;
    EXPECT_EQ(prod.value["status"], "success");
    EXPECT_EQ(audit_column("outcome", "runbook.step"),
              (std::vector<std::string>{"ok", "ok", "ok"}));
    EXPECT_EQ(audit_column("target", "runbook.step").back(), "echo (1 arg)");
}

// While the step runs no argument list on this machine (both ends of the connection) holds the
// secret; the server gets it all the same.
TEST_F(SavedStep, ASecretCrossesStandardInputOnly) {
    const std::string secret = "Zq-" + std::to_string(::getpid()) + "-s3cr3t-value";
    ASSERT_TRUE(vault::platform::set_secret("runbook-secret::db_pw", secret));
    auto running = std::async(std::launch::async, [&] {
        return call("runbook_execute_saved_step",
                    step_args({{"runbookId", "s1"}, {"variables", {{"pw", "db_pw"}}}}));
    });
    std::atomic<int> scans = 0;
    std::string seen;
    const auto scan = [&] {
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        while (auto* e = ::readdir(proc)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(),
                                  O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // gone meanwhile
            std::string args;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                args.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            if (args.find(secret) != std::string::npos) seen = args;
        }
        ::closedir(proc);
        ++scans;
    };
    // Scans until the step has its remote command running (sleep on the server), then during it.
    while (running.wait_for(0ms) != std::future_status::ready)
        scan();
    auto reply = running.get();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_GT(scans.load(), 3);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(reply.value["status"], "success") << reply.text;
    auto digest = run_process({"/usr/bin/python3", "-c",
                               "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode())"
                               ".hexdigest() + '  -')",
                               secret});
    EXPECT_EQ(reply.value["stdout"], digest.out);
    EXPECT_EQ(reply.value["command"], "sleep 2; printf %s '<secret:db_pw>' | sha256sum");
    EXPECT_EQ(reply.text.find(secret), std::string::npos);
    for (const auto& target : audit_column("target", "runbook.step"))
        EXPECT_EQ(target.find(secret), std::string::npos);
}

TEST_F(SavedStep, ACachedApprovalOfThePlanOpensTheGate) {
    use_policy({{"execution.runbook_approval", "all"}});
    auto refused = call("runbook_execute_saved_step", step_args());
    ASSERT_FALSE(refused.ok);
    const std::string hash = refused.value["context"]["plan_hash"];
    ASSERT_EQ(hash.size(), 64u);
    const std::string approver = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    {
        auto db = state->db.lock();
        runbook_approval::CachedApproval row{"q1",         hash,
                                             "approved",   kUserId,
                                             approver,     std::chrono::system_clock::now() + 1h,
                                             std::nullopt, approver};
        ASSERT_TRUE(runbook_approval::remember(*db, row));
    }
    auto ran = call("runbook_execute_saved_step", step_args());
    ASSERT_TRUE(ran.ok) << ran.text;
    auto db = state->db.lock();
    auto q = db->prepare("SELECT run_started_at FROM runbook_approvals WHERE id = 'q1'");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->step().value_or(false));
    EXPECT_TRUE(q->column_optional_text(0).has_value());
}

TEST_F(SavedStep, ConditionCommand) {
    const json ok = {{"name", "hello"}, {"command", "x"}, {"stdout", ""},
                     {"stderr", ""},    {"exit_code", 0}, {"status", "success"}};
    json args = {{"runbookId", "r1"},
                 {"serverId", "web-1"},
                 {"stepIndex", 1},
                 {"variables", {{"region", "eu"}}},
                 {"expectedRevision", kRevision},
                 {"earlierResults", json::array({ok})}};
    auto runs = call("runbook_step_condition", args);
    ASSERT_TRUE(runs.ok) << runs.text;
    EXPECT_EQ(runs.text, "true");
    args["variables"] = {{"region", "us"}};
    EXPECT_EQ(call("runbook_step_condition", args).text, "false");
    args["stepIndex"] = 4;
    EXPECT_EQ(call("runbook_step_condition", args).message(),
              "runbook step index 4 is out of range");
    args["stepIndex"] = 1;
    args["expectedRevision"] = "other";
    EXPECT_EQ(call("runbook_step_condition", args).field(), "runbook_revision");
}

// Both preview commands apply the organisation's confirm-everything rule to every step and
// rollback, and leave the preview's own flags without it.
TEST_F(SavedStep, PreviewsUnderConfirmAll) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        use_policy({{"execution.confirm_all", all}});
        const json variables = {{"region", "us"}};
        for (auto reply :
             {call("runbook_preview_saved", {{"runbookId", "r1"}, {"variables", variables}}),
              call("runbook_preview_yaml",
                   {{"contentYaml", kRunbook}, {"variables", variables}})}) {
            ASSERT_TRUE(reply.ok) << reply.text;
            const auto& steps = reply.value["steps"];
            EXPECT_EQ(steps[0]["requires_confirmation"], all);
            EXPECT_EQ(steps[0]["rollback"]["requires_confirmation"], all);
            EXPECT_EQ(steps[2]["requires_confirmation"], true);  // destructive either way
        }
    }
    auto saved = call("runbook_preview_saved", {{"runbookId", "r1"}});
    EXPECT_EQ(saved.value["source_revision"], kRevision);
    auto text = call("runbook_preview_yaml", {{"contentYaml", kRunbook}});
    EXPECT_TRUE(text.value["source_revision"].is_null());
}

TEST(ApprovalKind, FromTheStepAndTheEarlierResults) {
    using runbook_approval::ApprovalUse;
    const models::StepResult ok{"a", "c", "", "", 0, "success", {}};
    const models::StepResult skipped{"a", "c", "", "", -1, "skipped", {}};
    struct Case {
        bool rollback;
        std::uint64_t index;
        std::vector<models::StepResult> earlier;
        ApprovalUse use;
    };
    const Case cases[] = {
        {false, 0, {}, ApprovalUse::start},
        {false, 2, {skipped, skipped}, ApprovalUse::start},
        {false, 2, {skipped, ok}, ApprovalUse::continue_},
        {false, 2, {ok}, ApprovalUse::continue_},  // fewer results than steps: by the index
        {false, 0, {ok}, ApprovalUse::start},
        {true, 0, {}, ApprovalUse::rollback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::runbooks::approval_kind(c.rollback, c.index, c.earlier), c.use);
}

TEST_F(SavedStep, ConditionCommandOverResultsAndTags) {
    save_runbook("c1", R"(name: Cond
variables:
  pw: {type: secret}
steps:
  - {name: check, id: check, command: 'true'}
  - {name: on ok, command: 'true', when: 'steps.check.exit_code == 0'}
  - {name: on db, command: 'true', when: 'target.tags contains "db"'}
)");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET tags_json = '[\"db\"]' WHERE id = 'web-1'"));
    }
    auto result = [](int code) {
        return json{{"name", "check"},   {"command", "true"},
                    {"stdout", ""},      {"stderr", ""},
                    {"exit_code", code}, {"status", code == 0 ? "success" : "failure"}};
    };
    struct Case {
        std::uint64_t index;
        json earlier;
        std::string reply;
    };
    const Case cases[] = {
        {1, json::array({result(0)}), "true"},
        {1, json::array({result(2)}), "false"},
        {2, json::array({result(0), result(0)}), "true"},
    };
    for (const auto& c : cases) {
        auto reply = call("runbook_step_condition", {{"runbookId", "c1"},
                                                     {"serverId", "web-1"},
                                                     {"stepIndex", c.index},
                                                     {"expectedRevision", kRevision},
                                                     {"earlierResults", c.earlier}});
        EXPECT_EQ(reply.text, c.reply);
    }
    auto none = call("runbook_step_condition", {{"runbookId", "c1"},
                                                {"serverId", "web-1"},
                                                {"stepIndex", 1},
                                                {"expectedRevision", kRevision},
                                                {"earlierResults", json::array()}});
    EXPECT_EQ(none.field(), "when");
    EXPECT_EQ(none.message(),
              "step 2 condition could not be decided: steps.check has no result in this run");
    save_runbook("c1", "name: changed\nsteps: [{name: a, command: 'true'}]\n");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE runbooks SET updated_at = 'later' WHERE id = 'c1'"));
    }
    EXPECT_EQ(call("runbook_step_condition", {{"runbookId", "c1"},
                                              {"serverId", "web-1"},
                                              {"stepIndex", 0},
                                              {"expectedRevision", kRevision},
                                              {"earlierResults", json::array()}})
                  .field(),
              "runbook_revision");
}

TEST_F(SavedStep, SecretSave) {
    const std::string name64(64, 'a');
    auto stored = call("runbook_secret_save",
                       {{"name", "db_pw." + std::string(3, '-')}, {"secret", "v4lue!"}});
    ASSERT_TRUE(stored.ok) << stored.text;
    EXPECT_EQ(stored.text, "null");
    EXPECT_EQ(keyring_->items().at("runbook-secret::db_pw.---"), "v4lue!");
    EXPECT_TRUE(call("runbook_secret_save", {{"name", name64}, {"secret", "v4lue!"}}).ok);
    auto long_name = call("runbook_secret_save", {{"name", name64 + "a"}, {"secret", "v4lue!"}});
    EXPECT_EQ(long_name.field(), "name");
    EXPECT_EQ(long_name.message(), "a runbook secret name has 1 to 64 letters, digits, . _ or -");
    use_policy({{"execution.runbooks", false}});
    auto denied = call("runbook_secret_save", {{"name", "db_pw"}, {"secret", "v4lue!"}});
    EXPECT_EQ(denied.code(), "policy.denied");
    EXPECT_EQ(audit_column("outcome", "credential.save"),
              (std::vector<std::string>{"ok", "ok", "failed", "denied"}));
    EXPECT_EQ(audit_column("target", "credential.save").front(), "runbook secret db_pw.---");
}

}  // namespace
}  // namespace klv::test
