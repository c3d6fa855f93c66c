// Text cleaning, command summaries and audit target helpers.

#include <gtest/gtest.h>

#include "audit_log/store.hpp"
#include "audit_log/text.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

using namespace klv::audit_log;

TEST(AuditSummary, CommandLinesBecomeProgramsAndArgumentCounts) {
    struct Case {
        const char* line;
        const char* summary;
    };
    const Case cases[] = {
        {"sudo -u deploy systemctl restart nginx", "sudo systemctl (2 args)"},
        {"cd /srv && FOO=1 ./deploy.sh --fast | tee log",
         "cd (1 arg) && ./deploy.sh (1 arg) | tee (1 arg)"},
        {"$CMD x", "<expr> (1 arg)"},
        {"A=1 B=2", "<assignment>"},
        {"env -u HOME PATH=/x nohup time -f x sudo -- rm -rf /tmp/x",
         "env nohup time sudo rm (2 args)"},
        {"/usr/local/bin/backup-tool nightly", "/usr/local/bin/backup-tool (1 arg)"},
        {"printf '%s' 'a;b' | wc -l", "printf (2 args) | wc (1 arg)"},
        {"echo $(date; id)", "echo (1 arg)"},
        {"echo hi \\\nthere", "echo (2 args)"},
        {"cat <<EOF\npassword=hunter2\nEOF\nls", "cat (1 arg); ls"},
        {"cat <<-'END' x\n  secret\n  END\nuptime", "cat (2 args); uptime"},
        {"make 2>&1 |& grep err || true & sleep 1",
         "make (1 arg) |& grep (1 arg) || true & sleep (1 arg)"},
        {"! { ls; }", "ls"},
        {"echo `id; uname`", "echo (1 arg)"},
        {"echo \"\" ''", "echo (2 args)"},
        {";;", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary::summarize(c.line), c.summary) << c.line;
}

TEST(AuditClean, FlattensCapsAndDropsBlankTexts) {
    EXPECT_EQ(text::clean_text("a\nb\tc", 128), "a b c");
    EXPECT_FALSE(text::clean_text(" \t\n ", 128));
    EXPECT_FALSE(text::clean_text(std::nullopt, 128));
    auto long_detail = text::clean_text(std::string(600, 'd'), 512);
    ASSERT_TRUE(long_detail);
    EXPECT_EQ(text::char_count(*long_detail), 512u);
    EXPECT_EQ(*long_detail, std::string(511, 'd') + "\u2026");
    auto wide = text::clean_text(std::string(300, 'x') + "\u00e9\u00e9", 128);
    EXPECT_EQ(text::char_count(*wide), 128u);
}

TEST(AuditClean, SecretsNeverSurvive) {
    redaction::register_secret("s3cr3t-value");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"login with s3cr3t-value now", "login with \u2022\u2022\u2022\u2022\u2022\u2022 now"},
        {"curl -H 'Authorization: Bearer abc' https://x",
         "curl -H '\u2022\u2022\u2022\u2022\u2022\u2022"},
        {"mysql -u root -pTopSecret db", "\u2022\u2022\u2022\u2022\u2022\u2022"},
        {"git clone https://bob:pw@host/repo", "git clone \u2022\u2022\u2022\u2022\u2022\u2022"},
        {"export GITHUB_TOKEN=ghp_abcdef", "\u2022\u2022\u2022\u2022\u2022\u2022"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::clean_text(std::string(c.in), 1024), c.out) << c.in;
    redaction::testing::reset();
}

TEST(AuditClean, SanitizeSummarisesCommandsUnlessFullTextIsOn) {
    AuditEvent ev(AuditAction::kRemoteRun);
    ev.set_command("sudo -u deploy systemctl restart nginx");
    EXPECT_EQ(sanitize(ev).target, "sudo systemctl (2 args)");
    FULL_COMMAND_TEXT = true;
    EXPECT_EQ(sanitize(ev).target, "sudo -u deploy systemctl restart nginx");
    FULL_COMMAND_TEXT = false;
    ev.set_command("A=1");
    ev.target = "{ }";
    EXPECT_FALSE(sanitize(ev).target);
    auto e = sanitize(AuditEvent(AuditAction::kServerSave));
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.occurred_at.size(), 24u);
    EXPECT_EQ(e.occurred_at.back(), 'Z');
}

TEST(AuditText, RawCapCutsAtWhiteSpaceOrCharacterBoundary) {
    std::string spaced(65000, 'a');
    spaced += ' ';
    spaced += std::string(4999, 'b');
    EXPECT_EQ(text::cap_raw(spaced)->size(), 65000u);
    EXPECT_EQ(text::cap_raw(std::string(70000, 'x'))->size(), 65536u);
    std::string wide = std::string(65535, 'x') + "\u00e9" + std::string(100, 'y');
    EXPECT_EQ(text::cap_raw(wide)->size(), 65535u);
    EXPECT_EQ(text::cap_raw(std::string("short")), "short");
    EXPECT_FALSE(text::cap_raw(std::nullopt));
}

TEST(AuditTargets, ResourceUriDropsCredentialsQueryAndFragment) {
    EXPECT_EQ(targets::resource_uri("https://user:pw@host.example/p/a?token=1#frag"),
              "https://host.example/p/a");
    EXPECT_EQ(targets::resource_uri("file:///tmp/x?y"), "file:///tmp/x");
    EXPECT_EQ(targets::resource_uri("plain/path?q#f"), "plain/path");
}

TEST(AuditTargets, WebhookHostIsTheHostOnly) {
    EXPECT_EQ(targets::webhook_host("  https://Hooks.EXAMPLE.com/services/T0/B1?token=x  "),
              "hooks.example.com");
    EXPECT_EQ(targets::webhook_host("http://[::1]:8080/x"), "[::1]");
    EXPECT_EQ(targets::webhook_host("http://user:pw@10.0.0.1:99/"), "10.0.0.1");
    EXPECT_FALSE(targets::webhook_host("not a url"));
    EXPECT_FALSE(targets::webhook_host("mailto:x@example.com"));
}

}  // namespace
}  // namespace klv::test
