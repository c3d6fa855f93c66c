// The folder-defaults rules that need no database: the path normal form and containment, the
// record's normal form, checks and JSON form, and the resolution of a server's values (apply,
// implied_overrides, matches_identity).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inventory/group_defaults.hpp"

namespace klv::test {
namespace {

using group_defaults::GroupDefaults;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(GroupPath, NormalForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {" a / /b/ ", "a/b"},
        {"///", ""},
        {"", ""},
        {"/", ""},
        {" \t/ \n /  ", ""},
        {" prod / /eu/", "prod/eu"},
        {"prod/eu/web", "prod/eu/web"},
        {"my servers/ web  tier ", "my servers/web  tier"},
        {"Prod/EU", "Prod/EU"},
        // Unicode white space: no-break space, ideographic space, em space, next line.
        {"\u00A0a\u3000/\u2003b\u0085", "a/b"},
        {"a//b", "a/b"},
        {"\xff/ b", "\xff/b"},  // a malformed byte is kept, not taken for a blank
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_defaults::normalize_path(c.in), c.out) << '"' << c.in << '"';
        // The normal form is its own normal form.
        EXPECT_EQ(group_defaults::normalize_path(c.out), c.out) << '"' << c.in << '"';
    }
}

TEST(GroupPath, Containment) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    const Case cases[] = {
        {"a", "a", true},
        {"a/b", "a", true},
        {"a/b/c", "a/b", true},
        {"ab", "a", false},
        {"production", "prod", false},
        {"a", "a/b", false},
        {"A/b", "a", false},
        {"a/b", "A", false},
        {"", "", true},
        {"a", "", false},
        {"", "a", false},
        {"a/", "a", true},
        {"/a", "", false},
        {"a-b", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_defaults::is_within(c.path, c.folder), c.within)
            << '"' << c.path << "\" within \"" << c.folder << '"';
}

TEST(GroupDefaultsRecord, NormalizedForm) {
    models::SshOptions options;
    options.startup_command = "  tmux attach  ";
    options.keepalive_secs = 30;
    options.external_password = models::ExternalSecret{{}, "op://vault/item/password"};
    GroupDefaults in{" prod / eu ", "  deploy\t", 2222, " id-1 ", "  ", options, "then"};

    GroupDefaults out = GroupDefaults(in).normalized();
    EXPECT_EQ(out.group_name, "prod/eu");
    EXPECT_EQ(out.username, "deploy");
    EXPECT_EQ(out.port, 2222);
    EXPECT_EQ(out.identity_id, " id-1 ");  // ids are not trimmed
    EXPECT_EQ(out.environment, std::nullopt);
    ASSERT_TRUE(out.ssh_options);
    EXPECT_EQ(out.ssh_options->startup_command, "tmux attach");
    EXPECT_EQ(out.ssh_options->keepalive_secs, 30);
    EXPECT_EQ(out.ssh_options->external_password, std::nullopt);
    EXPECT_EQ(out.updated_at, "then");

    GroupDefaults blank{"a", " ", std::nullopt, "", "\u3000staging ", models::SshOptions{}, ""};
    blank.ssh_options->startup_command = " \n ";
    out = std::move(blank).normalized();
    EXPECT_EQ(out.username, std::nullopt);
    EXPECT_EQ(out.identity_id, std::nullopt);
    EXPECT_EQ(out.environment, "staging");
    ASSERT_TRUE(out.ssh_options);  // empty options are still options
    EXPECT_EQ(out.ssh_options->startup_command, std::nullopt);
}

TEST(GroupDefaultsRecord, Defines) {
    const GroupDefaults none{"a"};
    const GroupDefaults all{"a", "u", 0, "", "", models::SshOptions{}, ""};
    for (std::string_view name : {"username", "port", "identity", "environment", "ssh_options"}) {
        EXPECT_FALSE(none.defines(name)) << name;
        EXPECT_TRUE(all.defines(name)) << name;  // present counts, even when empty or zero
    }
    for (std::string_view name : {"identity_id", "group_name", "updated_at", "Username", ""})
        EXPECT_FALSE(all.defines(name)) << name;
    GroupDefaults port_only{"a"};
    port_only.port = 22;
    EXPECT_TRUE(port_only.defines("port"));
    EXPECT_FALSE(port_only.defines("username"));
}

TEST(GroupDefaultsRecord, Validation) {
    using Failure = std::optional<std::pair<std::string, std::string>>;
    auto failure = [](const char* field, const char* message) {
        return Failure(std::pair<std::string, std::string>(field, message));
    };
    models::SshOptions bad_keepalive;
    bad_keepalive.keepalive_secs = 1;
    struct Case {
        const char* name;
        GroupDefaults record;  // passed through normalized() first, as the callers do
        Failure expected;
    };
    const Case cases[] = {
        {"plain", {"prod", "deploy", 22}, std::nullopt},
        {"only blanks and a slash", {" / "}, failure("group_name", "a group is required")},
        {"empty", {""}, failure("group_name", "a group is required")},
        {"line break inside a name",
         {"prod/e\nu"},
         failure("group_name", "the group name must be a single line")},
        {"line break ending a name", {"prod\n/eu"}, std::nullopt},
        {"delete character",
         {"a\x7f"},
         failure("group_name", "the group name must be a single line")},
        {"C1 control inside a name",
         {"a\u0085b"},
         failure("group_name", "the group name must be a single line")},
        {"username with a dash",
         {"a", "-oProxyCommand=x"},
         failure("username", "username must not start with '-'")},
        {"username with a blank",
         {"a", "de ploy"},
         failure("username", "username must not contain whitespace or control characters")},
        {"username trimmed", {"a", "  deploy  "}, std::nullopt},
        {"port zero",
         {"a", std::nullopt, 0},
         failure("port", "SSH port must be between 1 and 65535")},
        {"port one", {"a", std::nullopt, 1}, std::nullopt},
        {"no port", {"a"}, std::nullopt},
        {"options",
         {"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, bad_keepalive},
         failure("ssh_options", "keepalive must be between 5 and 600 seconds")},
        {"first rule wins",
         {" ", "-x", 0, std::nullopt, std::nullopt, bad_keepalive},
         failure("group_name", "a group is required")},
        {"username before port",
         {"a", "-x", 0},
         failure("username", "username must not start with '-'")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_defaults::validate(GroupDefaults(c.record).normalized()), c.expected)
            << c.name;
}

TEST(GroupDefaultsJson, WriterGivesAllKeysInOrder) {
    EXPECT_EQ(records::write(GroupDefaults{"a"}),
              R"({"group_name":"a","username":null,"port":null,"identity_id":null,)"
              R"("environment":null,"ssh_options":null,"updated_at":""})");
    GroupDefaults full{"prod/eu", "ops", 2222, "id-1", "production", models::SshOptions{}, "t"};
    full.ssh_options->compression = true;
    auto back = records::read<GroupDefaults>(records::write(full));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, full);
}

TEST(GroupDefaultsJson, Reader) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<GroupDefaults> expected;  // nothing: refused
        const char* error = "";
    };
    const Case cases[] = {
        {"only the path", R"({"group_name":"a"})", GroupDefaults{"a"}},
        {"nulls are absent",
         R"({"group_name":"a","username":null,"port":null,"identity_id":null,"environment":null,"ssh_options":null})",
         GroupDefaults{"a"}},
        {"updated_at kept", R"({"group_name":"a","updated_at":"t"})",
         GroupDefaults{"a", {}, {}, {}, {}, {}, "t"}},
        {"null updated_at", R"({"group_name":"a","updated_at":null})", std::nullopt,
         "invalid type: null"},
        {"no path", R"({"username":"u"})", std::nullopt, "missing field `group_name`"},
        {"port at the top", R"({"group_name":"a","port":65535})", GroupDefaults{"a", {}, 65535}},
        {"port zero reads", R"({"group_name":"a","port":0})", GroupDefaults{"a", {}, 0}},
        {"port too large", R"({"group_name":"a","port":65536})", std::nullopt,
         "invalid value: integer `65536`"},
        {"negative port", R"({"group_name":"a","port":-1})", std::nullopt,
         "invalid value: integer `-1`"},
        {"unknown keys ignored", R"({"group_name":"a","colour":{"x":[1]},"port":22})",
         GroupDefaults{"a", {}, 22}},
        {"duplicate key", R"({"group_name":"a","port":22,"port":23})", std::nullopt,
         "duplicate field `port`"},
        {"duplicate path", R"({"group_name":"a","group_name":"b"})", std::nullopt,
         "duplicate field `group_name`"},
    };
    for (const auto& c : cases) {
        auto r = records::read<GroupDefaults>(std::string_view(c.json));
        if (c.expected) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_EQ(*r, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.name;
        }
    }
}

models::SshOptions options_with(std::uint32_t keepalive,
                                std::optional<std::string> password_ref = std::nullopt) {
    models::SshOptions o;
    o.keepalive_secs = keepalive;
    if (password_ref) o.external_password = models::ExternalSecret{{}, *password_ref};
    return o;
}

models::ServerInput server(std::string username = "own", std::uint16_t port = 22,
                           std::string environment = "dev",
                           std::optional<models::SshOptions> options = std::nullopt) {
    models::ServerInput s;
    s.name = "web";
    s.host = "web.example";
    s.username = std::move(username);
    s.port = port;
    s.environment = std::move(environment);
    s.ssh_options = std::move(options);
    return s;
}

TEST(GroupDefaultsApply, FillsWhatTheOverridesLeave) {
    const GroupDefaults defaults{"prod", "deploy", 2222, "id-d", "production", options_with(60)};
    struct Case {
        const char* name;
        models::ServerInput in;
        identities::ServerLinks links;
        std::optional<GroupDefaults> defaults;
        models::ServerInput out;
        std::optional<std::string> identity;
    };
    const Case cases[] = {
        {"no defaults", server(), {"id-own", {"port"}}, std::nullopt, server(), "id-own"},
        {"no defaults, no identity", server(), {}, std::nullopt, server(), std::nullopt},
        {"everything from the folder",
         server(),
         {"id-own", {}},
         defaults,
         server("deploy", 2222, "production", options_with(60)),
         "id-d"},
        {"own fields stay",
         server("own", 22, "dev", options_with(10)),
         {"id-own", {"environment", "identity", "port", "ssh_options", "username"}},
         defaults,
         server("own", 22, "dev", options_with(10)),
         "id-own"},
        {"own identity, folder login",
         server(),
         {std::nullopt, {"identity"}},
         defaults,
         server("deploy", 2222, "production", options_with(60)),
         std::nullopt},
        {"the server's password reference stays",
         server("own", 22, "dev", options_with(10, "op://own")),
         {},
         defaults,
         server("deploy", 2222, "production", options_with(60, "op://own")),
         "id-d"},
        {"options replaced whole",
         server("own", 22, "dev",
                [] {
                    auto o = options_with(10);
                    o.compression = true;
                    return o;
                }()),
         {{}, {"username", "port", "environment"}},
         defaults,
         server("own", 22, "dev", options_with(60)),
         "id-d"},
        {"only what the folder defines",
         server(),
         {"id-own", {}},
         GroupDefaults{"prod", std::nullopt, 2200},
         server("own", 2200),
         "id-own"},
    };
    for (const auto& c : cases) {
        models::ServerInput s = c.in;
        EXPECT_EQ(group_defaults::apply(s, c.links, c.defaults), c.identity) << c.name;
        EXPECT_EQ(s, c.out) << c.name;
    }
}

TEST(GroupDefaultsApply, ServerWithoutPasswordReferenceTakesNoneFromTheFolder) {
    // Rows written without the normal form could still hold one; it never reaches a server that
    // had options of its own.
    GroupDefaults defaults{"prod"};
    defaults.ssh_options = options_with(60, "op://folder");
    models::ServerInput s = server("own", 22, "dev", options_with(10));
    group_defaults::apply(s, {}, defaults);
    ASSERT_TRUE(s.ssh_options);
    EXPECT_EQ(s.ssh_options->keepalive_secs, 60);
    EXPECT_EQ(s.ssh_options->external_password, std::nullopt);
}

TEST(GroupDefaultsImpliedOverrides, NamesTheValuesThatDiffer) {
    using Names = std::vector<std::string>;
    const GroupDefaults all{"prod", "deploy", 2222, "id-d", "production", options_with(60)};
    struct Case {
        const char* name;
        models::ServerInput in;
        std::optional<std::string> identity;
        GroupDefaults defaults;
        Names expected;
    };
    const Case cases[] = {
        {"same as the folder",
         server("deploy", 2222, "production", options_with(60)),
         "id-d",
         all,
         {}},
        {"everything differs",
         server("own", 22, "dev", options_with(10)),
         "id-own",
         all,
         {"environment", "identity", "port", "ssh_options", "username"}},
        {"the folder's identity never keeps the login",
         server("own", 2222, "production", options_with(60)),
         "id-d",
         all,
         {}},
        {"no identity differs from the folder's",
         server("own", 2222, "production"),
         std::nullopt,
         all,
         {"identity", "username"}},
        {"login compared when the folder has no identity",
         server("own"),
         std::nullopt,
         GroupDefaults{"prod", "deploy"},
         {"username"}},
        {"no identity on either side, same login",
         server("deploy"),
         std::nullopt,
         GroupDefaults{"prod", "deploy"},
         {}},
        {"empty environment differs",
         server("own", 22, ""),
         std::nullopt,
         GroupDefaults{"prod", {}, {}, {}, "production"},
         {"environment"}},
        {"only the password reference differs",
         server("deploy", 2222, "production", options_with(60, "op://own")),
         "id-d",
         all,
         {}},
        {"a server without options keeps none",
         server("deploy", 2222, "production"),
         "id-d",
         all,
         {}},
        {"fields the folder leaves out never appear",
         server("own", 22, "dev", options_with(10)),
         "id-own",
         GroupDefaults{"prod", std::nullopt, 2222},
         {"port"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_defaults::implied_overrides(c.in, c.identity, c.defaults), c.expected)
            << c.name;
}

TEST(GroupDefaultsMatchesIdentity, LoginAuthAndKeyPath) {
    auto identity = [](std::string auth, std::optional<std::string> key) {
        identities::Identity i;
        i.id = "id-1";
        i.username = "deploy";
        i.auth_type = std::move(auth);
        i.private_key_path = std::move(key);
        return i;
    };
    struct Case {
        const char* name;
        const char* username;
        const char* auth;
        std::optional<std::string> key;
        identities::Identity identity;
        bool matches;
    };
    const Case cases[] = {
        {"key without paths", "deploy", "key", std::nullopt, identity("key", std::nullopt), true},
        {"empty server path, identity without", "deploy", "key", "", identity("key", std::nullopt),
         true},
        {"server path, identity without", "deploy", "key", "/k/id", identity("key", std::nullopt),
         false},
        {"same path", "deploy", "key", "/k/id", identity("key", "/k/id"), true},
        {"other path", "deploy", "key", "/k/other", identity("key", "/k/id"), false},
        {"no server path, identity path", "deploy", "key", std::nullopt, identity("key", "/k/id"),
         false},
        {"empty server path, identity path", "deploy", "key", "", identity("key", "/k/id"), false},
        {"other login", "ops", "key", "/k/id", identity("key", "/k/id"), false},
        {"login case matters", "Deploy", "password", std::nullopt,
         identity("password", std::nullopt), false},
        {"other auth", "deploy", "password", "/k/id", identity("key", "/k/id"), false},
        {"password ignores key paths", "deploy", "password", "/k/a", identity("password", "/k/b"),
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_defaults::matches_identity(c.username, c.auth, c.key, c.identity),
                  c.matches)
            << c.name;
}

}  // namespace
}  // namespace klv::test
