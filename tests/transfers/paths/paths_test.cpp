// The remote path forms: home prefixes, shell words (also as a real shell reads them), part-file
// names, the download-source check and local names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::transfer_manager {
namespace {

TEST(RemotePathForms, HomePrefixUser) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"~", ""},
        {"~/x", ""},
        {"~//", ""},
        {"~bob/x", "bob"},
        {"~bob", "bob"},
        {"~a.b_c-d/", "a.b_c-d"},
        {"~-x", std::nullopt},
        {"~b+d", std::nullopt},
        {"~émile", std::nullopt},
        {"/x", std::nullopt},
        {"", std::nullopt},
        {"x~", std::nullopt},
    };
    for (const auto& [path, user] : cases)
        EXPECT_EQ(home_prefix_user(path), user) << path;
}

TEST(RemotePathForms, ShellWordsAndHomeCheck) {
    struct Case {
        std::string path;
        std::string word;
        bool home_ok;
    };
    const std::vector<Case> cases = {
        {"~", "\"$HOME\"", true},
        {"~/", "\"$HOME\"/''", true},
        {"~/a b", "\"$HOME\"/'a b'", true},
        {"~bob/x", "~bob/'x'", true},
        {"~bob", "~bob", true},
        {"/srv/data", "'/srv/data'", true},
        {"~b+d/x", "'~b+d/x'", false},
        {"it's", "'it'\\''s'", true},
        {"", "''", true},
        {"/x", "'/x'", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_shell_path(c.path), c.word) << c.path;
        EXPECT_EQ(check_remote_home_prefix(c.path).has_value(), c.home_ok) << c.path;
    }
    EXPECT_EQ(check_remote_home_prefix("~b+d/x").error().message(),
              "the remote path ~b+d/x starts with a ~ that is not a home directory; use an "
              "absolute path");
}

// The words as a real shell reads them: "$HOME" expands, the quoted rest stays literal, even
// with quotes, spaces, "$" and glob characters in it.
TEST(RemotePathForms, ShellWordRoundTripsThroughSh) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"~", "/home/klv test"},
        {"~/a b/'c'/$x*", "/home/klv test/a b/'c'/$x*"},
        {"/srv/it's \"here\"/*", "/srv/it's \"here\"/*"},
        {"~b+d/x", "~b+d/x"},
        {"/tab\there\nnl", "/tab\there\nnl"},
    };
    for (const auto& c : cases) {
        test::ProcessOptions options;
        options.env["HOME"] = "/home/klv test";
        const auto run =
            test::run_process({"/bin/sh", "-c", "printf %s " + remote_shell_path(c.path)}, options);
        EXPECT_EQ(run.exit_code, 0) << c.path << run.err;
        EXPECT_EQ(run.out, c.expected) << c.path;
    }
}

TEST(RemotePathForms, InsideJoinsWithOneSlash) {
    EXPECT_EQ(inside("/srv/in/", "a.txt"), "/srv/in/a.txt");
    EXPECT_EQ(inside("/", "x"), "/x");
    EXPECT_EQ(inside("/srv//", "x"), "/srv/x");
    EXPECT_EQ(inside("srv", "x"), "srv/x");
}

TEST(RemotePathForms, PartFileNames) {
    const std::string id = "3f2a9c1e-0000-4000-8000-000000000000";
    EXPECT_EQ(part_file_name("report.pdf", id), ".report.pdf.klv-part-3f2a9c1e");
    EXPECT_EQ(part_file_name("x", "abc"), ".x.klv-part-abc");
    const std::string long_ascii(300, 'a');
    EXPECT_EQ(part_file_name(long_ascii, id), "." + std::string(200, 'a') + ".klv-part-3f2a9c1e");
    // The 200th byte is the first of "é" (bytes 200 and 201): the cut moves back to 199 bytes.
    const std::string split = std::string(199, 'a') + "é" + "tail";
    EXPECT_EQ(part_file_name(split, id), "." + std::string(199, 'a') + ".klv-part-3f2a9c1e");
    const std::string fits = std::string(198, 'a') + "é";
    EXPECT_EQ(part_file_name(fits, id), "." + fits + ".klv-part-3f2a9c1e");
}

TEST(RemotePathForms, DownloadSourceCheck) {
    struct Case {
        std::string source;
        bool recursive;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"~alice/*.log", false,
         "the remote path ~alice/*.log has *, ?, [ or \\ after a ~name prefix; use an absolute "
         "path"},
        {"~/*.log", false, ""},
        {"/var/log/*.log", false, ""},
        {"~alice/docs", true,
         "the remote folder ~alice/docs starts with ~alice, which the server resolves and scp "
         "names the local copy after; use an absolute path"},
        {"~", true,
         "the remote folder ~ is the home folder itself, whose contents scp would copy straight "
         "into the local folder; download it from its absolute path"},
        {"~//", true,
         "the remote folder ~// is the home folder itself, whose contents scp would copy "
         "straight into the local folder; download it from its absolute path"},
        {"/srv/a\\b", true,
         "the remote folder /srv/a\\b has a \\ in its path, which scp would read as an escape or "
         "a folder separator; download it from a path without it"},
        {"/srv/..", true, "the remote name \"..\" cannot be used as a local file name"},
        {"~/docs", true, ""},
        {"/srv/logs/", true, ""},
    };
    for (const auto& c : cases) {
        const auto r = check_download_source(c.source, c.recursive);
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << c.source << ": " << r.error().message();
        else
            EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.error) << c.source;
    }
}

TEST(RemotePathForms, LocalNameOn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/srv/logs/", "logs"}, {"file.txt", "file.txt"}, {"/a/b c", "b c"}, {"/", "!\"\""},
        {"", "!\"\""},          {"/srv/..", "!\"..\""},   {".", "!\".\""},   {"/srv/.", "!\".\""},
    };
    for (const auto& [path, want] : cases) {
        const auto r = local_name_on(path);
        if (want.starts_with('!'))
            EXPECT_EQ(r ? "<ok>" : r.error().message(),
                      "the remote name " + want.substr(1) + " cannot be used as a local file name")
                << path;
        else
            EXPECT_EQ(r.value_or("<error>"), want) << path;
    }
}

}  // namespace
}  // namespace klv::transfer_manager
