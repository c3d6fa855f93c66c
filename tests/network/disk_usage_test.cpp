#include "network/commands/disk_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/marked_output.hpp"

namespace klv::disk_usage {
namespace {

TEST(DiskUsage, PathTable) {
    struct Case {
        std::string path;
        std::string expected;  // the normalised path, or the message
        bool ok;
    };
    const std::string segments = "path must not contain empty, '.' or '..' segments";
    const std::string breaks = "path must be at most 4096 bytes, without line breaks";
    const Case cases[] = {
        {"/", "/", true},
        {"///", "/", true},
        {"/srv/data///", "/srv/data", true},
        {"/var/log/", "/var/log", true},
        {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a'), true},
        {"/" + std::string(4096, 'a'), breaks, false},
        {"relative/dir", "path must be absolute", false},
        {"", "path must be absolute", false},
        {"/a/./b", segments, false},
        {"/a/../b", segments, false},
        {"/a//b", segments, false},
        {"/a\nb", breaks, false},
        {"/a\rb", breaks, false},
        {std::string("/a\0b", 4), breaks, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto n = normalise(c.path);
        ASSERT_EQ(n.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *n : n.error(), c.expected);
    }
}

TEST(DiskUsage, ScriptForms) {
    const std::string folders = script(test::kTestMarkers, "/var/log", false);
    EXPECT_EQ(folders,
              "_k=" + test::kTestMarkers.token() +
                  "\n"
                  "p='/var/log'\n"
                  "w=\n"
                  "if timeout 1 true >/dev/null 2>&1; then w=\"timeout 120\"; fi\n"
                  "if ionice -c 3 true >/dev/null 2>&1; then w=\"$w ionice -c 3\"; fi\n"
                  "if nice -n 19 true >/dev/null 2>&1; then w=\"$w nice -n 19\"; fi\n"
                  "echo \"$_k@@SCAN@@\"\n"
                  "if [ ! -d \"$p\" ]; then echo \"$_k@@STATE@@ notdir\"; echo \"$_k@@END@@\"; "
                  "exit 0; fi\n"
                  "if du -x -d 0 -k /dev/null >/dev/null 2>&1; then d='-d 1'\n"
                  "elif du -x --max-depth=0 -k /dev/null >/dev/null 2>&1; then "
                  "d='--max-depth=1'\n"
                  "else echo \"$_k@@STATE@@ unsupported\"; echo \"$_k@@END@@\"; exit 0; fi\n"
                  "{ { $w du -x $d -k -- \"$p\" 2>/dev/null; echo \"$_k@@RC@@ $?\" >&3; } | "
                  "sort -rn | head -n 51; } 3>&1\n"
                  "echo \"$_k@@END@@\"\n");
    const std::string largest = script(test::kTestMarkers, "/it's", true);
    EXPECT_TRUE(largest.starts_with("_k=" + test::kTestMarkers.token() + "\np='/it'\\''s'\n"));
    EXPECT_NE(largest.find("{ { $w find \"$p\" -xdev -type f -size +204800 -exec du -k {} \\; "
                           "2>/dev/null; echo \"$_k@@RC@@ $?\" >&3; } | sort -rn | head -n 20; } "
                           "3>&1\necho \"$_k@@END@@\"\n"),
              std::string::npos);
    EXPECT_EQ(largest.find("du -x -d 0"), std::string::npos);
}

TEST(DiskUsage, ParseEndings) {
    struct Case {
        const char* what;
        models::CommandOutput run;
        std::string path;
        std::optional<std::string> error;
        std::optional<std::uint64_t> total;
        std::vector<std::string> entries;
        bool partial;
        std::optional<std::string> stopped;
    };
    const std::string rows =
        "@@SCAN@@\n12\t/var/log\n8\t/var/log/a\n4\t/var/log/b c\n"
        "3\t/var/logs/x\n2\t/var/log/\nnotab\nx\t/var/log/y\n";
    const Case cases[] = {
        {"finished",
         {rows + "@@RC@@ 0\n@@END@@\n", "", 0, true},
         "/var/log",
         std::nullopt,
         12,
         {"/var/log/a", "/var/log/b c"},
         false,
         std::nullopt},
        {"finished with status 1",
         {rows + "@@RC@@ 1\n@@END@@\n", "", 0, true},
         "/var/log",
         std::nullopt,
         12,
         {"/var/log/a", "/var/log/b c"},
         true,
         std::nullopt},
        {"timeout 124",
         {rows + "@@RC@@ 124\n@@END@@\n", "", 0, true},
         "/var/log",
         std::nullopt,
         12,
         {"/var/log/a", "/var/log/b c"},
         false,
         "timed_out"},
        {"terminated 143",
         {rows + "@@RC@@ 143\n", "", -1, false},
         "/var/log",
         std::nullopt,
         12,
         {"/var/log/a", "/var/log/b c"},
         false,
         "timed_out"},
        {"the runner's limit",
         {rows, "x\nRemote command exceeded its execution timeout.\n", -1, false},
         "/var/log",
         std::nullopt,
         12,
         {"/var/log/a", "/var/log/b c"},
         false,
         "timed_out"},
        {"cancelled",
         {rows, "Remote command cancelled by operator.\n", -1, false},
         "/var/log",
         std::nullopt,
         12,
         {"/var/log/a", "/var/log/b c"},
         false,
         "cancelled"},
        {"root prefix",
         {"@@SCAN@@\n100\t/\n60\t/usr\n@@RC@@ 0\n@@END@@\n", "", 0, true},
         "/",
         std::nullopt,
         100,
         {"/usr"},
         false,
         std::nullopt},
        {"not a folder",
         {"@@SCAN@@\n@@STATE@@ notdir\n@@END@@\n", "", 0, true},
         "/etc/passwd",
         "/etc/passwd is not a folder on the server, or it can no longer be opened",
         {},
         {},
         false,
         std::nullopt},
        {"no depth option",
         {"@@SCAN@@\n @@STATE@@ unsupported\n@@END@@\n", "", 0, true},
         "/a",
         "du on this server supports neither -d nor --max-depth (a BusyBox build without "
         "them?), which the Disk Usage Analyzer needs",
         {},
         {},
         false,
         std::nullopt},
        {"cut short",
         {rows, "", 255, false},
         "/var/log",
         "the disk usage scan did not complete: remote command exited with status 255",
         {},
         {},
         false,
         std::nullopt},
        {"cut short with stderr",
         {rows, " ssh: lost \n", 255, false},
         "/var/log",
         "the disk usage scan did not complete: ssh: lost",
         {},
         {},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto usage = parse(test::marked(c.run), test::kTestMarkers, c.path, 77);
        if (c.error) {
            ASSERT_FALSE(usage);
            EXPECT_EQ(usage.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(usage) << usage.error();
        EXPECT_EQ(usage->path, c.path);
        EXPECT_EQ(usage->total_kb, c.total);
        std::vector<std::string> paths;
        for (const auto& e : usage->entries)
            paths.push_back(e.path);
        EXPECT_EQ(paths, c.entries);
        EXPECT_EQ(usage->partial, c.partial);
        EXPECT_EQ(usage->stopped, c.stopped);
        EXPECT_EQ(usage->collected_at_ms, 77);
    }
}

TEST(DiskUsage, AtMostFiftyEntries) {
    std::string out = "@@SCAN@@\n";
    for (int i = 60; i > 0; --i)
        out += std::to_string(i) + "\t/d/" + std::to_string(i) + "\n";
    auto usage = parse(test::marked({out + "@@RC@@ 0\n@@END@@\n", "", 0, true}), test::kTestMarkers,
                       "/d", 0);
    ASSERT_TRUE(usage);
    ASSERT_EQ(usage->entries.size(), 50u);
    EXPECT_EQ(usage->entries.front().path, "/d/60");
    EXPECT_EQ(usage->entries.back().size_kb, 11u);
}

}  // namespace
}  // namespace klv::disk_usage
