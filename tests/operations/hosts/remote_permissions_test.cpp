#include "operations/hosts/remote_permissions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/redaction/redaction.hpp"

namespace klv::remote_permissions {
namespace {

using namespace std::string_literals;

TEST(RemotePermissions, CheckPath) {
    struct Case {
        std::string path;
        std::optional<std::string> error;
    };
    const std::string home_message =
        " starts with a ~ that is not a home directory; use an absolute path";
    const Case cases[] = {
        {"/", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"~", std::nullopt},
        {"~/notes.txt", std::nullopt},
        {"~alice", std::nullopt},
        {"~al.ice_-1/x", std::nullopt},
        {"", R"("" is not an absolute path)"},
        {"relative/dir", R"("relative/dir" is not an absolute path)"},
        {"./x", R"("./x" is not an absolute path)"},
        {"a\nb", R"("a\nb" is not an absolute path)"},
        {"\x1bx", R"("\u{1b}x" is not an absolute path)"},
        {"q\"\\", R"("q\"\\" is not an absolute path)"},
        {"t\tr\r"s + '\0', R"("t\tr\r\0" is not an absolute path)"},
        {"\x7f\xc2\x85\xc2\x9f", R"("\u{7f}\u{85}\u{9f}" is not an absolute path)"},
        {"é ü", R"("é ü" is not an absolute path)"},
        {"~-x/y", "the remote path ~-x/y" + home_message},
        {"~a b/c", "the remote path ~a b/c" + home_message},
        {"~jörg", "the remote path ~jörg" + home_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = check_path(c.path);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), *c.error);
        }
    }
}

std::string numbered_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i)
        out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(RemotePermissions, FailureKeepsTenLines) {
    redaction::testing::reset();
    struct Case {
        std::string stderr_text;
        std::int32_t exit_code;
        std::string expected;
    };
    std::string ten = numbered_lines(10);
    ten.pop_back();
    const Case cases[] = {
        {" \n\t", 2, "chmod: the remote command exited with status 2"},
        {numbered_lines(10), 1, "chmod: " + ten},
        {numbered_lines(12), 1, "chmod: " + ten + "\n…"},
        {"  only\n", 1, "chmod: only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(failure({"", c.stderr_text, c.exit_code, false}, "chmod").message(), c.expected);
    }
}

TEST(RemotePermissions, Outcome) {
    redaction::testing::reset();
    struct Case {
        const char* what;
        models::CommandOutput run;
        bool stopped;
        std::optional<std::string> error;
    };
    const std::string not_root =
        "only root can change the owner or group of /srv/x, and Kelvantrim does not use sudo";
    const Case cases[] = {
        {"marker padded by spaces", {"  KLV_ERR not_root \n", "", 3, false}, false, not_root},
        {"marker beats a stop", {"KLV_ERR not_root\n", "", 3, false}, true, not_root},
        {"marker with more on the line",
         {"KLV_ERR not_root now\n", "bad", 3, false},
         false,
         "cannot change /srv/x: bad"},
        {"stopped with exit 0",
         {"", "Remote command exceeded its execution timeout.", 0, true},
         true,
         "stopped before every entry was changed: Remote command exceeded its execution "
         "timeout."},
        {"success whatever stderr holds", {"", "warning: odd\n", 0, true}, false, std::nullopt},
        {"failed",
         {"", "", 1, false},
         false,
         "cannot change /srv/x: the remote command exited with status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto verdict = outcome(c.run, c.stopped, "/srv/x");
        if (!c.error) {
            EXPECT_TRUE(verdict);
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error().message(), *c.error);
        }
    }
}

TEST(RemotePermissions, PermissionChangeDefaultsAndRefusals) {
    auto minimal = records::read<PermissionChange>(std::string_view(R"({"path":"/srv"})"));
    ASSERT_TRUE(minimal) << minimal.error().message();
    EXPECT_EQ(*minimal,
              (PermissionChange{"/srv", std::nullopt, std::nullopt, std::nullopt, false, false}));
    auto full = records::read<PermissionChange>(
        std::string_view(R"({"path":"/a","mode":null,"owner":null,"group":"www","recursive":true,)"
                         R"("production_confirmed":true,"other":1})"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, (PermissionChange{"/a", std::nullopt, std::nullopt, "www", true, true}));

    struct Refusal {
        std::string text;
        std::string starts;
    };
    const Refusal refusals[] = {
        {R"({"mode":"0644"})", "missing field `path`"},
        {R"({"path":"/a","mode":"1","mode":"2"})", "duplicate field `mode`"},
        {R"("chmod")", "invalid type: string \"chmod\", expected struct PermissionChange"},
        {"7", "invalid type: integer `7`, expected struct PermissionChange"},
        {"true", "invalid type: boolean `true`, expected struct PermissionChange"},
        {"null", "invalid type: null, expected struct PermissionChange"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.text);
        auto read = records::read<PermissionChange>(std::string_view(r.text));
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().message().starts_with(r.starts)) << read.error().message();
    }
}

}  // namespace
}  // namespace klv::remote_permissions
