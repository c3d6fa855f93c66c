// Which prompts a stored password answers, and where every other prompt goes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/password_prompt.hpp"
#include "ssh/prompt_broker.hpp"
#include "ssh/ssh_args.hpp"

namespace klv {
namespace {

using password_prompt::asker_of;
using password_prompt::is_user_at_host;

TEST(IsUserAtHost, SplitsAtTheLastAtAndRefusesSeparators) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"deploy@web01", true},
        {"me@corp@web01", true},  // the user part may hold "@"
        {"deploy@klv-route-0123abcd", true},
        {"d\xc3\xa9ploy@h\xc3\xb4te", true},  // non-ASCII letters
        {"deploy", false},
        {"@web01", false},
        {"deploy@", false},
        {"de ploy@web01", false},
        {"deploy@web\t01", false},
        {"deploy@web\xc2\xa0"
         "01",
         false},  // no-break space is whitespace
        {"deploy@web\xe2\x80\x83"
         "01",
         false},  // em space
        {"deploy@web\x7f", false},
        {"deploy@web\xc2\x85", false},  // C1 control
        {"o'brien@web01", false},
        {"deploy@(web01)", false},
        {"deploy)@web01", false},
        {"deploy@web\xff", false},  // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_user_at_host(c.text), c.expected) << c.text;
}

TEST(AskerOf, OnlyTheTwoFormsOfSshNameTheAsker) {
    struct Case {
        const char* prompt;
        std::optional<std::string> asker;
    };
    const Case cases[] = {
        {"deploy@web01's password: ", "deploy@web01"},
        {"  deploy@web01's password:\n", "deploy@web01"},
        {"(deploy@web01) Password: ", "deploy@web01"},
        {"(deploy@web01) password:", "deploy@web01"},
        {"(deploy@web01) PASSWORD:", "deploy@web01"},
        {"(me@corp@web01) Password:", "me@corp@web01"},
        {"deploy@web01's Password: ", std::nullopt},  // the possessive form is exact case
        {"deploy@web01's password", std::nullopt},
        {"Password: ", std::nullopt},  // names nobody
        {"password:", std::nullopt},
        {"(deploy@web01) Password for deploy: ", std::nullopt},
        {"(deploy@web01)Password:", std::nullopt},
        {"(deploy@web01) Verification code:", std::nullopt},
        {"(de ploy@web01) Password:", std::nullopt},
        {"Enter passphrase for key '/home/deploy/.ssh/id_ed25519': ", std::nullopt},
        {"Welcome! deploy@web01's password: ", std::nullopt},
        {"x's password:", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = asker_of(c.prompt);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.asker) << c.prompt;
    }
}

auth_prompt::Request secret(std::string prompt) {
    return {askpass::RequestKind::Secret, std::move(prompt)};
}

std::optional<std::string> text_of(const auth_prompt::Answer& answer) {
    if (!answer.text) return std::nullopt;
    return std::string(answer.text->begin(), answer.text->end());
}

std::vector<password_prompt::StoredPassword> stored_pair() {
    std::vector<password_prompt::StoredPassword> stored;
    stored.push_back({"deploy@web01", vault_crypto::SecretString("target-pw")});
    stored.push_back({"jump@bastion", vault_crypto::SecretString("bastion-pw")});
    return stored;
}

// The page of these tests: records the prompts shown and answers each from a thread.
class Routing : public ::testing::Test {
  protected:
    void TearDown() override {
        auth_prompt::testing::reset();
        ssh_manager::set_interactive_prompts_available(false);
    }

    void install_page(std::string reply) {
        auth_prompt::install_hooks(
            {.emit =
                 [this, reply](std::string_view event, const nlohmann::ordered_json& payload) {
                     if (event != auth_prompt::kPromptEvent) return;
                     std::lock_guard lock(mutex_);
                     shown_.push_back(payload.at("prompt").get<std::string>());
                     const auto id = payload.at("id").get<std::string>();
                     // Answered from another thread, as the page would.
                     answerers_.emplace_back([id, reply] { (void)auth_prompt::answer(id, reply); });
                 },
             .locked = [] { return false; },
             .attention = [] {},
             .audit = [](const auth_prompt::AuditRecord&) {}});
    }

    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    std::mutex mutex_;
    std::vector<std::string> shown_;
    std::vector<std::jthread> answerers_;
};

TEST_F(Routing, EachStoredPasswordAnswersOnlyItsOwnAskerAndOnlyOnce) {
    password_prompt::StoredPasswordRouting routing(stored_pair(), {"srv-1", "web01"}, false);
    // Nobody to ask: everything the stored passwords do not answer is declined at once.
    EXPECT_EQ(text_of(routing.answer(secret("jump@bastion's password: "))), "bastion-pw");
    EXPECT_EQ(text_of(routing.answer(secret("(deploy@web01) Password: "))), "target-pw");
    EXPECT_EQ(text_of(routing.answer(secret("deploy@web01's password: "))), std::nullopt);
    EXPECT_EQ(text_of(routing.answer(secret("jump@bastion's password: "))), std::nullopt);

    password_prompt::StoredPasswordRouting other(stored_pair(), {"srv-1", "web01"}, false);
    for (const char* prompt :
         {"root@web01's password: ", "deploy@bastion's password: ", "jump@web01's password: ",
          "Password: ", "deploy@web01's Password: "})
        EXPECT_EQ(text_of(other.answer(secret(prompt))), std::nullopt) << prompt;
    // A confirmation naming the account is not a password prompt.
    EXPECT_EQ(text_of(other.answer({askpass::RequestKind::Confirm, "deploy@web01's password: "})),
              std::nullopt);
    // Those declines did not use up the passwords.
    EXPECT_EQ(text_of(other.answer(secret("deploy@web01's password: "))), "target-pw");
    // A notice nobody can see is still acknowledged.
    EXPECT_TRUE(other.answer({askpass::RequestKind::Notice, "banner"}).text.has_value());
}

TEST_F(Routing, OtherPromptsGoToTheBrokerUnlessTheRunIsUnattended) {
    install_page("typed-by-user");
    password_prompt::StoredPasswordRouting routing(stored_pair(), {"srv-1", "web01"}, false);
    // A bastion asking as another user than the stored one reaches the user.
    EXPECT_EQ(text_of(routing.answer(secret("root@bastion's password: "))), "typed-by-user");
    EXPECT_EQ(text_of(routing.answer(secret("deploy@web01's password: "))), "target-pw");
    // The same asker again: the password was refused, so the user decides.
    EXPECT_EQ(text_of(routing.answer(secret("deploy@web01's password: "))), "typed-by-user");
    EXPECT_EQ(text_of(routing.answer(
                  secret("Enter passphrase for key '/home/deploy/.ssh/id_ed25519': "))),
              "typed-by-user");
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "root@bastion's password: ", "deploy@web01's password: ",
                           "Enter passphrase for key '/home/deploy/.ssh/id_ed25519': "}));

    password_prompt::StoredPasswordRouting unattended(stored_pair(), {"srv-1", "web01"}, true);
    EXPECT_EQ(text_of(unattended.answer(secret("jump@bastion's password: "))), "bastion-pw");
    EXPECT_EQ(text_of(unattended.answer(secret("root@bastion's password: "))), std::nullopt);
    EXPECT_EQ(shown().size(), 3u);  // nothing more was shown
}

}  // namespace
}  // namespace klv
