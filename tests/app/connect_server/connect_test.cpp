// The command helpers over a real SQLite file: loading profiles, the order of the connect steps,
// and the mapping of remote failures and stored secrets to the page's errors.

#include "app/connect_server/connect_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/preload/preload_fixture.hpp"

namespace klv::connect_server {
namespace {

const std::string kMask(redaction::kMask);

class Connect : public ::testing::Test {
  protected:
    void SetUp() override {
        world.add_server("s1");
        world.exec("UPDATE servers SET ssh_options_json = '{\"forward_agent\": true}'");
    }
    void TearDown() override { install_connect_checks({}); }

    // Checks that record their calls; `refuse` makes the access check deny.
    void install(bool refuse, std::optional<std::string> key_failure = std::nullopt) {
        ConnectChecks checks;
        checks.access = [this, refuse](
                            database::Connection&, models::Server& server,
                            const std::vector<std::string>& keys,
                            GrantCapability capability) -> std::expected<void, DomainError> {
            calls.push_back("access " + server.id + " " + keys.front() + " " +
                            std::to_string(static_cast<int>(capability)));
            if (refuse)
                return std::unexpected(DomainError::policy("protocols.ssh", "SSH is disabled"));
            server.ssh_options.forward_agent = false;  // the policy forbids agent forwarding
            return {};
        };
        checks.key_files = [this, key_failure](
                               SharedDatabase& db,
                               const models::Server& server) -> std::expected<void, std::string> {
            auto lock = db.lock();  // free again: the key-file step runs after the policy check
            calls.push_back("keys " + server.id);
            if (key_failure) return std::unexpected(*key_failure);
            return {};
        };
        install_connect_checks(std::move(checks));
    }

    test::World world;
    std::vector<std::string> calls;
};

TEST_F(Connect, LoadServerReadsProfileOrFailsInternal) {
    auto server = load_server(*world.state, "s1");
    ASSERT_TRUE(server.has_value()) << server.error().to_json_text();
    EXPECT_EQ(server->username, "deploy");
    EXPECT_TRUE(server->ssh_options.forward_agent);

    auto missing = load_server(*world.state, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), "internal.unexpected");
    EXPECT_EQ(missing.error().message(), kInternalMessage);
}

TEST_F(Connect, ChecksPolicyThenRestoresKeyFiles) {
    install(false);
    auto server = connect_server(*world.state, "s1", {"protocols.ssh"}, GrantCapability::terminal);
    ASSERT_TRUE(server.has_value()) << server.error().to_json_text();
    EXPECT_FALSE(server->ssh_options.forward_agent);
    EXPECT_EQ(calls, (std::vector<std::string>{"access s1 protocols.ssh 0", "keys s1"}));
}

TEST_F(Connect, FailuresInStepOrder) {
    struct Case {
        const char* name;
        const char* id;
        bool refuse;
        std::optional<std::string> key_failure;
        const char* code;
        std::string message;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"missing server is internal, never a policy error",
         "nope",
         true,
         std::nullopt,
         "internal.unexpected",
         std::string(kInternalMessage),
         {}},
        {"policy refusal unchanged, key folder untouched",
         "s1",
         true,
         "unused",
         "policy.denied",
         "SSH is disabled",
         {"access s1 protocols.ssh 1"}},
        {"a profile refused as unsafe is a validation error with its text",
         "unsafe",
         false,
         std::nullopt,
         "validation.invalid_value",
         "stored server profile 'web-unsafe' is unsafe: username must not start with '-'; edit "
         "or delete it",
         {}},
        {"key file restore failure is remote",
         "s1",
         false,
         "the synced SSH key is missing on this device",
         "remote.operation_failed",
         "the synced SSH key is missing on this device",
         {"access s1 protocols.ssh 1", "keys s1"}},
    };
    world.add_server("unsafe", "-oProxyCommand=x");
    for (const auto& c : cases) {
        calls.clear();
        install(c.refuse, c.key_failure);
        auto r = connect_server(*world.state, c.id, {"protocols.ssh"}, GrantCapability::files);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().code(), c.code) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// Without a wired access check nothing may connect.
TEST_F(Connect, RefusedWithoutAccessCheck) {
    auto r = connect_server(*world.state, "s1", {"protocols.ssh"}, GrantCapability::terminal);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "internal.unexpected");
}

TEST(RemoteErr, ShowsOutermostMessageOnly) {
    redaction::testing::reset();
    redaction::register_secret("pa55word-x");
    Result<int> failed =
        std::unexpected(Error("ssh: Permission denied").context("upload failed for pa55word-x"));
    auto e = remote_err(std::move(failed));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), "remote.operation_failed");
    EXPECT_EQ(e.error().message(), "upload failed for " + kMask);
    EXPECT_TRUE(e.error().retryable());

    EXPECT_EQ(remote_err(Result<int>(7)).value(), 7);
    EXPECT_TRUE(remote_err(Status{}).has_value());
    auto v = remote_err(Status(std::unexpected(Error("outer").context("top"))));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "top");
    redaction::testing::reset();
}

TEST(RemoteErr, ARefusedSettingIsAValidationErrorWithTheRefusalsText) {
    // Wherever it sits in the chain: the refusal's own text, not the outer context.
    Result<int> failed =
        std::unexpected(Error("invalid SSH port", std::string(kRefusedSettingDomain), 0)
                            .context("cannot build ssh"));
    auto e = remote_err(std::move(failed));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), "validation.invalid_value");
    EXPECT_EQ(e.error().context().at("field"), "serverId");
    EXPECT_EQ(e.error().message(), "invalid SSH port");
    EXPECT_FALSE(refused_setting(Error("ssh: Permission denied")).has_value());
}

TEST(RejectKnownSecret, RefusesContentHoldingARegisteredSecret) {
    redaction::testing::reset();
    const std::string secret = "Tr0ub4dor&3";
    redaction::register_secret(secret);
    struct Case {
        std::string content;
        bool refused;
    };
    const Case cases[] = {
        {secret, true},
        {"sshpass -p '" + secret + "' ssh host", true},
        {"sshpass -p \"$PASSWORD\" ssh host", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = reject_known_secret("command", c.content);
        EXPECT_EQ(!r.has_value(), c.refused) << c.content;
        if (r) continue;
        EXPECT_EQ(r.error().code(), "validation.invalid_value");
        EXPECT_EQ(r.error().message(), kKnownSecretMessage);
        EXPECT_EQ(r.error().context().at("field"), "command");
        EXPECT_EQ(r.error().to_json_text().find(secret), std::string::npos);
    }
    redaction::testing::reset();
}

}  // namespace
}  // namespace klv::connect_server
