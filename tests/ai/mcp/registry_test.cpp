// The registry file and the secrets envelope on a real data folder and the in-memory keyring.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "ai/mcp/registry.hpp"
#include "ai/mcp/secrets.hpp"
#include "mcp_world.hpp"
#include "store/keyring/keyring.hpp"
#include "support/scoped_log.hpp"

namespace klv::test {
namespace {

using mcp_client::McpSecrets;
using mcp_client::McpServerProfile;
namespace fs = std::filesystem;

std::string registry_of(const std::vector<McpServerProfile>& profiles) {
    return mcp_client::registry_text(profiles);
}

class McpRegistry : public McpDataTest {
  protected:
    void plant(const std::string& text) {
        fs::create_directories(data());
        write_file(registry_file(), text, 0600);
    }
    std::vector<std::string> names() {
        auto read = mcp_client::read_registry();
        EXPECT_TRUE(read) << (read ? "" : read.error().message());
        std::vector<std::string> out;
        if (read)
            for (const auto& p : *read)
                out.push_back(p.name);
        return out;
    }
};

TEST_F(McpRegistry, ReadsOnlyWhatIsARegistry) {
    auto one = stdio_profile("one", {});
    const std::string valid = registry_of({one});
    std::string padded = valid + std::string(1'048'576 - valid.size(), ' ');
    std::vector<McpServerProfile> many;
    for (int i = 0; i < 129; ++i)
        many.push_back(stdio_profile(fmt::format("p{:03}", i), {}));
    const std::string full = registry_of({many.begin(), many.begin() + 128});
    const std::string over = registry_of(many);
    auto missing_created = nlohmann::json::parse(valid);
    missing_created["servers"][0].erase("createdAt");
    struct Case {
        const char* what;
        std::optional<std::string> text;      // none: no file
        std::optional<std::size_t> profiles;  // none: an internal error
    };
    const Case cases[] = {
        {"no file", std::nullopt, 0},
        {"zero bytes", "", 0},
        {"only white space", " \n\t ", std::nullopt},
        {"1,048,576 bytes", padded, 1},
        {"1,048,577 bytes", padded + " ", std::nullopt},
        {"128 profiles", full, 128},
        {"129 profiles", over, std::nullopt},
        {"a missing createdAt", missing_created.dump(), std::nullopt},
        {"text after the object", valid + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data());
        if (c.text) plant(*c.text);
        auto read = mcp_client::read_registry();
        if (c.profiles) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->size(), *c.profiles);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().code(), "internal.unexpected");
        }
    }
}

TEST_F(McpRegistry, SortsByLowerCaseNameKeepingTheFileOrderOfEqualOnes) {
    auto beta = stdio_profile("beta", {});
    auto upper = stdio_profile("Alpha", {});
    auto lower = stdio_profile("alpha", {});
    plant(registry_of({beta, upper, lower}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    plant(registry_of({lower, beta, upper}));
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Alpha", "beta"}));
}

TEST_F(McpRegistry, WritesTheFixedLayoutWithMode0600AndDropsUnknownKeys) {
    auto p = stdio_profile("web", {"-y", "server"});
    p.id = "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4";
    p.env_keys = {"API_KEY"};
    auto planted = nlohmann::json::parse(registry_of({p}));
    planted["servers"][0]["legacy"] = true;
    plant(planted.dump());
    auto read = mcp_client::read_registry();
    ASSERT_TRUE(read);
    ASSERT_TRUE(mcp_client::write_registry(*read));
    const std::string expected = R"({
  "servers": [
    {
      "id": "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4",
      "name": "web",
      "transport": "stdio",
      "enabled": true,
      "command": ")" + node() + R"(",
      "args": [
        "-y",
        "server"
      ],
      "cwd": null,
      "url": null,
      "envKeys": [
        "API_KEY"
      ],
      "headerNames": [],
      "hasBearerToken": false,
      "createdAt": "2026-01-01T00:00:00+00:00",
      "updatedAt": "2026-01-01T00:00:00+00:00"
    }
  ]
})";
    EXPECT_EQ(read_file(registry_file()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(registry_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<McpServerProfile> many(129, p);
    auto refused = mcp_client::write_registry(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "at most 128 MCP servers can be configured");
}

TEST_F(McpRegistry, RefusesWhatIsNotARegularFileAndFollowsLinks) {
    ScopedLog log;
    ScopedEnv back;
    back.set("XDG_DATA_HOME", (dir_ / "data").string());
    fs::create_directories(data());
    // A folder and a FIFO are refused at once (a FIFO's open would otherwise block).
    fs::create_directory(registry_file());
    auto folder = mcp_client::read_registry();
    ASSERT_FALSE(folder);
    fs::remove(registry_file());
    ASSERT_EQ(::mkfifo(registry_file().c_str(), 0600), 0);
    auto fifo = mcp_client::read_registry();
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().code(), "internal.unexpected");
    EXPECT_EQ(log.count("MCP profile registry is invalid or too large"), 2u);
    fs::remove(registry_file());
    // A link loop is a failure to read, never an empty registry that a save would write over.
    fs::create_symlink(registry_file(), registry_file());
    auto loop = mcp_client::read_registry();
    ASSERT_FALSE(loop);
    EXPECT_EQ(log.count("MCP profile registry cannot be read: "), 1u);
    fs::remove(registry_file());
    write_file(dir_ / "elsewhere.json", registry_of({stdio_profile("linked", {})}), 0600);
    fs::create_symlink(dir_ / "elsewhere.json", registry_file());
    EXPECT_EQ(names(), std::vector<std::string>{"linked"});
}

TEST_F(McpRegistry, LookupMatchesTheIdExactly) {
    auto p = stdio_profile("one", {});
    p.id = "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4";
    plant(registry_of({p}));
    EXPECT_TRUE(mcp_client::find_profile(p.id));
    for (const std::string& id :
         {std::string("6F1C2B9E-3D4A-4B5C-8D6E-7F8091A2B3C4"), " " + p.id}) {
        auto found = mcp_client::find_profile(id);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), "MCP server profile was not found");
    }
}

class McpSecretsTest : public McpDataTest {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override { redaction::testing::reset(); }
};

TEST_F(McpSecretsTest, RegistersOnlySensitiveVariablesAndEveryHeaderAndToken) {
    McpSecrets s;
    s.env = {{"API_KEY", "value-api"},     {"github_token", "value-gh"}, {"MONKEY", "value-monkey"},
             {"passphrase", "value-pass"}, {"PATH", "value-path"},       {"HOME", "value-home"},
             {"SHORT_TOKEN", "abc"}};
    s.headers = {{"X-Plain", "value-header"}};
    s.bearer_token = "value-bearer";
    ASSERT_TRUE(mcp_client::store_secrets("id-1", s));
    for (const char* masked :
         {"value-api", "value-gh", "value-monkey", "value-pass", "value-header", "value-bearer"}) {
        EXPECT_EQ(redaction::redact_now(masked), redaction::kMask) << masked;
    }
    for (const char* plain : {"value-path", "value-home", "abc"})
        EXPECT_EQ(redaction::redact_now(plain), plain);
}

TEST_F(McpSecretsTest, StoresTheEnvelopeAndDeletesItWhenEmpty) {
    McpSecrets s;
    s.env = {{"API_KEY", "k-1234"}};
    ASSERT_TRUE(mcp_client::store_secrets("id-2", s));
    EXPECT_EQ(keyring_->items().at("mcp::id-2"),
              R"({"env":{"API_KEY":"k-1234"},"headers":{},"bearerToken":null})");
    auto loaded = mcp_client::load_secrets("id-2");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, s);
    ASSERT_TRUE(mcp_client::store_secrets("id-2", McpSecrets{}));
    EXPECT_FALSE(keyring_->items().contains("mcp::id-2"));
    // Deleting an entry that is not there succeeds too.
    EXPECT_TRUE(mcp_client::store_secrets("id-2", McpSecrets{}));
    ASSERT_TRUE(vault::platform::set_secret("mcp::id-3", "not an envelope"));
    auto corrupt = mcp_client::load_secrets("id-3");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code(), "internal.unexpected");
}

TEST_F(McpSecretsTest, ChecksVariableAndHeaderMaps) {
    std::map<std::string, std::string> many;
    for (int i = 0; i < 65; ++i)
        many[fmt::format("K{:02}", i)] = "v";
    auto sixty_four = many;
    sixty_four.erase("K64");
    struct Case {
        const char* what;
        std::map<std::string, std::string> map;
        bool headers;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"64 entries", sixty_four, false, std::nullopt},
        {"65 entries", many, false, "at most 64 entries are supported"},
        {"256-byte key", {{std::string(256, 'K'), "v"}}, false, std::nullopt},
        {"257-byte key", {{std::string(257, 'K'), "v"}}, false, "contains an invalid key or value"},
        {"16,384-byte value", {{"K", std::string(16'384, 'v')}}, false, std::nullopt},
        {"16,385-byte value",
         {{"K", std::string(16'385, 'v')}},
         false,
         "contains an invalid key or value"},
        {"blank key", {{"  ", "v"}}, false, "contains an invalid key or value"},
        {"NUL", {{"K", std::string("a\0b", 3)}}, false, "contains a NUL byte"},
        {"leading space", {{" K", "v"}}, false, "invalid environment variable name:  K"},
        {"equals sign", {{"A=B", "v"}}, false, "invalid environment variable name: A=B"},
        {"no-break space",
         {{"A\u00a0B", "v"}},
         false,
         "invalid environment variable name: A\u00a0B"},
        {"Authorization",
         {{"Authorization", "v"}},
         true,
         "Authorization is managed by the MCP transport and cannot be overridden"},
        {"AUTHORIZATION",
         {{"AUTHORIZATION", "v"}},
         true,
         "AUTHORIZATION is managed by the MCP transport and cannot be overridden"},
        {"authorization",
         {{"authorization", "v"}},
         true,
         "authorization is managed by the MCP transport and cannot be overridden"},
        {"Accept",
         {{"Accept", "v"}},
         true,
         "Accept is managed by the MCP transport and cannot be overridden"},
        {"X-Api-Key", {{"X-Api-Key", "v\u00e9"}}, true, std::nullopt},
        {"a line feed in a value", {{"X-A", "a\nb"}}, true, "invalid HTTP header value for X-A"},
        {"a space in a name", {{"X A", "v"}}, true, "invalid HTTP header name: X A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked =
            mcp_client::validate_secret_map(c.headers ? "headers" : "env", c.map, c.headers);
        if (!c.message) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), *c.message);
        EXPECT_EQ(checked.error().context().at("field"), c.headers ? "headers" : "env");
    }
}

TEST_F(McpSecretsTest, MasksStringValuesAndLeavesMemberNames) {
    redaction::register_secret("hunter22");
    nlohmann::json v = {{"hunter22", {"say hunter22", 3, nullptr}},
                        {"n", {{"deep", "xhunter22x"}}}};
    mcp_client::redact_value(v);
    const std::string mask(redaction::kMask);
    EXPECT_EQ(v, nlohmann::json({{"hunter22", {"say " + mask, 3, nullptr}},
                                 {"n", {{"deep", "x" + mask + "x"}}}}));
}

}  // namespace
}  // namespace klv::test
