// The prompt broker as the relay and the page meet it: a thread asks as a relay would, and the
// test's page reads the emitted events and answers through the commands over the real
// dispatcher and lock gate, with audit rows read back from a real SQLite file.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "ssh/commands/ssh_auth.hpp"
#include "ssh/prompt_broker.hpp"
#include "ssh/ssh_args.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {
using namespace std::chrono_literals;
using askpass::RequestKind;
using auth_prompt::Resolution;
using nlohmann::json;
using nlohmann::ordered_json;

struct Event {
    std::string name;
    ordered_json payload;
};

// What the page receives, in order; waits on the events themselves.
class Page {
  public:
    void push(std::string_view name, const ordered_json& payload) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload});
        }
        changed_.notify_all();
    }
    void attend() {
        std::lock_guard lock(mutex_);
        ++attention_;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> named(std::string_view name) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    int attention() {
        std::lock_guard lock(mutex_);
        return attention_;
    }
    // The n-th (from 1) event of that name, waited for.
    std::optional<Event> wait_for(std::string_view name, std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            std::size_t seen = 0;
            for (const auto& e : events_) {
                if (e.name == name && ++seen == n) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int attention_ = 0;
};

struct Answer {
    bool ok = false;
    json value;
};

struct Asked {
    auth_prompt::RunToken run;
    std::future<auth_prompt::Outcome> outcome;
};

std::string text_of(const vault_crypto::SecretString& s) {
    return std::string(s.begin(), s.end());
}

class PromptBroker : public ::testing::Test {
  protected:
    void SetUp() override {
        auth_prompt::testing::reset();
        // Bounds a test that goes wrong; the expiry case sets its own.
        auth_prompt::testing::set_expiry(std::chrono::seconds(60));
        state = open_app_state(db_dir);
        ASSERT_TRUE(state);
        set_locked(*state, false);
        registry.manage(state);
        audit_into(state);
        commands::ssh_auth::install(
            [this](std::string_view name, const ordered_json& payload) {
                page.push(name, payload);
            },
            registry, [this] { page.attend(); });
        dispatch::CommandTable table;
        commands::ssh_auth::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    void TearDown() override {
        for (auto& a : asked)
            auth_prompt::withdraw(a->run);
        asked.clear();
        auth_prompt::testing::reset();
        redaction::testing::reset();
    }

    Answer call(const std::string& name, json args = json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait(std::chrono::seconds(30));
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Answer{outcome->ok, json::parse(outcome->json)};
    }

    // A relay thread asking for one prompt of server "srv-1".
    Asked& ask(RequestKind kind, std::string prompt,
               std::optional<std::string> server = std::string("srv-1")) {
        auto a = std::make_unique<Asked>();
        auth_prompt::PromptRequest request{
            server, server ? std::optional<std::string>("alpha") : std::nullopt, kind,
            std::move(prompt)};
        a->outcome = std::async(std::launch::async,
                                [request, run = a->run] { return auth_prompt::ask(request, run); });
        asked.push_back(std::move(a));
        return *asked.back();
    }
    std::string prompt_id(std::size_t n = 1) {
        auto e = page.wait_for(auth_prompt::kPromptEvent, n);
        EXPECT_TRUE(e) << "no prompt event";
        return e ? e->payload["id"].get<std::string>() : "";
    }
    auth_prompt::Outcome outcome_of(Asked& a) {
        EXPECT_EQ(a.outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return a.outcome.get();
    }
    // Whether the broker's own list (read directly: the command is locked) reaches n prompts.
    static bool broker_holds(std::size_t n) {
        (void)test::eventually([n] { return auth_prompt::pending().size() >= n; },
                               std::chrono::seconds(20), std::chrono::milliseconds(2));
        return auth_prompt::pending().size() == n;
    }
    ordered_json resolved(std::size_t n = 1) {
        auto e = page.wait_for(auth_prompt::kResolvedEvent, n);
        EXPECT_TRUE(e) << "no resolved event";
        return e ? e->payload : ordered_json();
    }

    TempDir db_dir;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
    Page page;
    std::vector<std::unique_ptr<Asked>> asked;
};

TEST_F(PromptBroker, AnsweredPromptReachesTheRelayAndIsAuditedWithoutTheAnswer) {
    struct Case {
        RequestKind kind;
        const char* kind_word;
        const char* typed;
        const char* relayed;
        const char* prompt;  // "{}" stands for the registered secret
    };
    const Case cases[] = {
        {RequestKind::Secret, "secret", "correct horse battery", "correct horse battery",
         "Enter passphrase for {}:"},
        // A confirmation only allows: whatever the page sends, the relay gets "yes".
        {RequestKind::Confirm, "confirm", "no thanks", "yes", "Allow use of key {}?"},
    };
    redaction::register_secret("tok-9f8e7d6c");
    std::vector<AuditRow> expected;
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind_word);
        ++n;
        const std::string prompt = c.prompt;
        const auto at = prompt.find("{}");
        auto& a = ask(c.kind, std::string(prompt).replace(at, 2, "tok-9f8e7d6c"));
        const auto id = prompt_id(n);
        const auto record = page.named(auth_prompt::kPromptEvent)[n - 1].payload;
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "server_id", "server_name", "kind",
                                                  "prompt", "created_at"}));
        EXPECT_EQ(record["server_id"], "srv-1");
        EXPECT_EQ(record["server_name"], "alpha");
        EXPECT_EQ(record["kind"], c.kind_word);
        EXPECT_EQ(record["prompt"], std::string(prompt).replace(at, 2, redaction::kMask));
        EXPECT_TRUE(record["created_at"].get<std::string>().ends_with("Z"));

        auto listed = call("ssh_auth_prompts_pending");
        ASSERT_TRUE(listed.ok) << listed.value.dump();
        ASSERT_EQ(listed.value.size(), 1u);
        EXPECT_EQ(listed.value[0]["id"], id);

        auto answered = call("ssh_auth_prompt_answer", {{"id", id}, {"answer", c.typed}});
        ASSERT_TRUE(answered.ok) << answered.value.dump();
        EXPECT_TRUE(answered.value.is_null());
        auto out = outcome_of(a);
        EXPECT_EQ(out.resolution, Resolution::Answered);
        EXPECT_EQ(text_of(out.answer), c.relayed);
        EXPECT_EQ(resolved(n), (ordered_json{{"id", id}, {"outcome", "answered"}}));
        EXPECT_TRUE(call("ssh_auth_prompts_pending").value.empty());
        expected.push_back({"ssh.auth_prompt", "ok", std::string(c.kind_word) + " answered", 1});
    }
    EXPECT_TRUE(test::eventually([&] { return page.attention() == 2; }, 5000ms));
    EXPECT_FALSE(auth_prompt::declined_within("srv-1", 600));
    EXPECT_EQ(audit_rows(*state), expected);
}

TEST_F(PromptBroker, DismissedPromptDeclinesAndIsRemembered) {
    auto& a = ask(RequestKind::Secret, "Enter PIN for key:");
    const auto id = prompt_id();
    auto dismissed = call("ssh_auth_prompt_dismiss", {{"id", id}});
    ASSERT_TRUE(dismissed.ok) << dismissed.value.dump();
    EXPECT_TRUE(dismissed.value.is_null());
    EXPECT_EQ(outcome_of(a).resolution, Resolution::Declined);
    EXPECT_EQ(resolved(), (ordered_json{{"id", id}, {"outcome", "declined"}}));
    EXPECT_TRUE(auth_prompt::declined_within("srv-1", 600));
    EXPECT_FALSE(auth_prompt::declined_within("srv-1", 0));
    EXPECT_FALSE(auth_prompt::declined_within("srv-2", 600));
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"ssh.auth_prompt", "ok", "secret declined", 1}}));
}

TEST_F(PromptBroker, UnansweredPromptExpiresAsADecline) {
    auth_prompt::testing::set_expiry(std::chrono::seconds(1));
    auto& a = ask(RequestKind::Secret, "Password:");
    const auto id = prompt_id();
    EXPECT_EQ(outcome_of(a).resolution, Resolution::Expired);
    EXPECT_EQ(resolved(), (ordered_json{{"id", id}, {"outcome", "expired"}}));
    EXPECT_TRUE(auth_prompt::declined_within("srv-1", 600));
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"ssh.auth_prompt", "failed", "secret expired", 1}}));
    auto late = call("ssh_auth_prompt_answer", {{"id", id}, {"answer", "pw"}});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.value.value("message", ""), auth_prompt::kNotPending);
}

TEST_F(PromptBroker, EndedRunWithdrawsItsPromptsWithoutAuditOrDecline) {
    auto& a = ask(RequestKind::Secret, "Password:");
    const auto id = prompt_id();
    auth_prompt::withdraw(a.run);
    EXPECT_EQ(outcome_of(a).resolution, Resolution::Withdrawn);
    EXPECT_EQ(resolved(), (ordered_json{{"id", id}, {"outcome", "withdrawn"}}));
    // A prompt the ended run still sends is withdrawn at once and never shown.
    EXPECT_EQ(auth_prompt::ask({"srv-1", "alpha", RequestKind::Secret, "again:"}, a.run).resolution,
              Resolution::Withdrawn);
    EXPECT_EQ(page.named(auth_prompt::kPromptEvent).size(), 1u);
    EXPECT_TRUE(call("ssh_auth_prompts_pending").value.empty());
    EXPECT_FALSE(auth_prompt::declined_within("srv-1", 600));
    EXPECT_EQ(audit_rows(*state), std::vector<AuditRow>{});
}

TEST_F(PromptBroker, LockedWorkspaceHoldsPromptsUntilUnlocked) {
    set_locked(*state, true);
    // Held, not shown: the broker's own list has both, the page has seen nothing.
    for (std::size_t n : {1u, 2u}) {
        ask(RequestKind::Secret, n == 1 ? "first:" : "second:");
        ASSERT_TRUE(broker_holds(n));
    }
    EXPECT_TRUE(page.events().empty());
    EXPECT_EQ(page.attention(), 0);

    // Nobody reads the list: the broker's own check of the lock shows them, oldest first.
    set_locked(*state, false);
    ASSERT_TRUE(page.wait_for(auth_prompt::kPromptEvent, 2));
    auto shown = page.named(auth_prompt::kPromptEvent);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].payload["prompt"], "first:");
    EXPECT_EQ(shown[1].payload["prompt"], "second:");
    // Attention is asked for right after each prompt is shown.
    EXPECT_TRUE(test::eventually([&] { return page.attention() == 2; }, 5000ms));
    for (const auto& e : shown) {
        EXPECT_TRUE(call("ssh_auth_prompt_dismiss", {{"id", e.payload["id"]}}).ok);
    }
    for (auto& a : asked)
        EXPECT_EQ(outcome_of(*a).resolution, Resolution::Declined);
}

TEST_F(PromptBroker, ReadingThePendingListShowsHeldPromptsOnce) {
    set_locked(*state, true);
    ask(RequestKind::Secret, "held:");
    ASSERT_TRUE(broker_holds(1));
    EXPECT_TRUE(page.events().empty());
    set_locked(*state, false);
    auto listed = call("ssh_auth_prompts_pending");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    // Shown by the time the list is answered, and never twice.
    auto shown = page.named(auth_prompt::kPromptEvent);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].payload["id"], listed.value[0]["id"]);
    EXPECT_EQ(call("ssh_auth_prompts_pending").value.size(), 1u);
    EXPECT_EQ(page.named(auth_prompt::kPromptEvent).size(), 1u);
}

TEST_F(PromptBroker, NoticeIsShownAndAcknowledgedButNeverPending) {
    auto& a = ask(RequestKind::Notice, "Confirm user presence for key", std::nullopt);
    auto out = outcome_of(a);
    EXPECT_EQ(out.resolution, Resolution::Answered);
    EXPECT_TRUE(out.answer.empty());
    auto shown = page.named(auth_prompt::kPromptEvent);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].payload["kind"], "notice");
    EXPECT_TRUE(shown[0].payload["server_id"].is_null());
    EXPECT_TRUE(shown[0].payload["server_name"].is_null());
    EXPECT_TRUE(call("ssh_auth_prompts_pending").value.empty());
    EXPECT_TRUE(page.named(auth_prompt::kResolvedEvent).empty());
    EXPECT_EQ(audit_rows(*state), std::vector<AuditRow>{});
}

TEST_F(PromptBroker, RefusedAnswersNameTheFieldAndKeepThePromptWaiting) {
    auto& a = ask(RequestKind::Secret, "Password:");
    const auto id = prompt_id();
    struct Case {
        const char* label;
        const char* command;
        json args;
        const char* field;
        std::string_view message;
    };
    const Case cases[] = {
        {"unknown id",
         "ssh_auth_prompt_answer",
         {{"id", "nope"}, {"answer", "pw"}},
         "id",
         auth_prompt::kNotPending},
        {"unknown id", "ssh_auth_prompt_dismiss", {{"id", "nope"}}, "id", auth_prompt::kNotPending},
        {"line feed",
         "ssh_auth_prompt_answer",
         {{"id", id}, {"answer", "pw\nmore"}},
         "answer",
         auth_prompt::kBadAnswer},
        {"NUL",
         "ssh_auth_prompt_answer",
         {{"id", id}, {"answer", std::string("pw\0x", 4)}},
         "answer",
         auth_prompt::kBadAnswer},
        {"4097 bytes",
         "ssh_auth_prompt_answer",
         {{"id", id}, {"answer", std::string(4097, 'a')}},
         "answer",
         auth_prompt::kBadAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = call(c.command, c.args);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value.value("code", ""), "validation.invalid_value")
            << refused.value.dump();
        EXPECT_EQ(refused.value["context"].value("field", ""), c.field) << refused.value.dump();
        EXPECT_EQ(refused.value.value("message", ""), c.message) << refused.value.dump();
    }
    EXPECT_EQ(call("ssh_auth_prompts_pending").value.size(), 1u);
    // The longest single line is taken; once answered the id is no longer pending.
    ASSERT_TRUE(
        call("ssh_auth_prompt_answer", {{"id", id}, {"answer", std::string(4096, 'a')}}).ok);
    EXPECT_EQ(outcome_of(a).answer.size(), 4096u);
    auto again = call("ssh_auth_prompt_dismiss", {{"id", id}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value.value("message", ""), auth_prompt::kNotPending);
}

TEST_F(PromptBroker, EveryCommandIsRefusedWhileLocked) {
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"ssh_auth_prompts_pending", json::object()},
        {"ssh_auth_prompt_answer", {{"id", "i"}, {"answer", "a"}}},
        {"ssh_auth_prompt_dismiss", {{"id", "i"}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value.value("code", ""), "app.locked") << name << answer.value.dump();
    }
}

TEST_F(PromptBroker, WithoutHooksPromptsAreDeclinedAtOnce) {
    EXPECT_TRUE(auth_prompt::hooks_installed());
    EXPECT_TRUE(ssh_manager::interactive_prompts_available());
    auth_prompt::testing::reset();
    EXPECT_FALSE(auth_prompt::hooks_installed());
    EXPECT_FALSE(ssh_manager::interactive_prompts_available());
    auth_prompt::RunToken run;
    EXPECT_EQ(
        auth_prompt::ask({"srv-1", "alpha", RequestKind::Secret, "Password:"}, run).resolution,
        Resolution::Declined);
    EXPECT_EQ(auth_prompt::ask({"srv-1", "alpha", RequestKind::Notice, "hello"}, run).resolution,
              Resolution::Answered);
    EXPECT_TRUE(page.events().empty());
    // A decline nobody chose is not remembered as the user's.
    EXPECT_FALSE(auth_prompt::declined_within("srv-1", 600));
}

}  // namespace
}  // namespace klv::test
