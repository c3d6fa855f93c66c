// Reading the search script's output. The two helpers of the file subsystems are stand-ins here
// (a phrase test and "lead: stderr"): the tests prove what parse does with their answers, not
// their own rules. The long listings come from a real find over a folder tree in a private
// folder, printed the way the search script prints them.

#include "ssh/remote_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::remote_search {
namespace {

namespace fs = std::filesystem;

ParseHelpers stand_in_helpers() {
    return ParseHelpers{
        .is_connection_failure =
            [](std::string_view err) { return err.find("Connection refused") != err.npos; },
        .failure =
            [](const ssh_manager::RemoteRun& run, std::string_view lead) {
                return Error(std::string(lead) + ": " + run.stderr_text);
            },
    };
}

ssh_manager::RemoteRun run_of(std::string out, std::string err, int exit_code) {
    ssh_manager::RemoteRun run;
    run.stdout_text = std::move(out);
    run.stderr_text = std::move(err);
    run.exit_code = exit_code;
    run.success = exit_code == 0;
    return run;
}

struct Case {
    const char* what;
    ssh_manager::RemoteRun run;
    std::string path;
    std::optional<StopReason> stopped;
    // The error's message, or the result.
    std::optional<std::string> error;
    SearchResult result;
};

TEST(SearchParse, OutcomesByMarkerExitAndStopReason) {
    const std::vector<Case> cases = {
        {"no marker, stopped", run_of("", "", -1), "/srv", StopReason::cancelled, std::nullopt,
         SearchResult{{}, false, StopReason::cancelled}},
        {"no marker, ssh failed",
         run_of("", "kex_exchange_identification: boom", 255),
         "/srv",
         std::nullopt,
         "cannot search: kex_exchange_identification: boom",
         {}},
        {"no marker, connection failure named on stderr",
         run_of("", "ssh: connect to host h port 22: Connection refused", 1),
         "/srv",
         std::nullopt,
         "cannot search: ssh: connect to host h port 22: Connection refused",
         {}},
        {"no marker, no shell",
         run_of("This account is currently not available.\n", "", 1),
         "/srv",
         std::nullopt,
         std::string(kNoShellMessage),
         {}},
        {"no marker, no shell, exit 0",
         run_of("", "", 0),
         "/srv",
         std::nullopt,
         std::string(kNoShellMessage),
         {}},
        {"marker, folder not entered",
         run_of("KLV_SEARCH\n", "cd: /srv/x: No such file", 1),
         "/srv/x",
         std::nullopt,
         "cannot search /srv/x: cd: /srv/x: No such file",
         {}},
        {"marker, stopped, hits so far", run_of("KLV_SEARCH\nd .\nf ./a.log\nf ./b.l", "", -1),
         "/srv", StopReason::timed_out, std::nullopt,
         SearchResult{{{"/srv", true}, {"/srv/a.log", false}}, false, StopReason::timed_out}},
        {"mapping under a trailing slash, other lines ignored",
         run_of("motd line\nKLV_SEARCH\nd .\nf ./a/b\nd ./c\nx ./y\nd .hidden\nf  ./z\nf ./last",
                "", 0),
         "/srv/", std::nullopt, std::nullopt,
         SearchResult{
             {{"/srv", true}, {"/srv/a/b", false}, {"/srv/c", true}}, false, std::nullopt}},
        {"the root folder", run_of("KLV_SEARCH\nd .\nf ./etc/hosts\n", "", 0), "/", std::nullopt,
         std::nullopt, SearchResult{{{"/", true}, {"/etc/hosts", false}}, false, std::nullopt}},
        {"a home form is kept as given", run_of("KLV_SEARCH\nf ./notes\n", "", 0), "~/",
         std::nullopt, std::nullopt, SearchResult{{{"~/notes", false}}, false, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse(c.run, c.path, c.stopped, stand_in_helpers());
        if (c.error) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message(), *c.error);
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
            EXPECT_EQ(*parsed, c.result);
        }
    }
}

TEST(SearchParse, AContentSearchKeepsEachFilesFirstMatchingLine) {
    const std::string out =
        "KLV_SEARCH\nf ./a.log\nm ERROR disk full\nm a second line is not kept\n"
        "d ./dir\nm a folder has none\nf ./bytes\nm \xff ok\nf ./long\nm " +
        std::string(300, 'x') + "\nf ./none\n";
    auto parsed = parse(run_of(out, "", 0), "/srv", std::nullopt, stand_in_helpers());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    const std::vector<SearchHit> want = {{"/srv/a.log", false, "ERROR disk full"},
                                         {"/srv/dir", true, std::nullopt},
                                         {"/srv/bytes", false, "\xef\xbf\xbd ok"},
                                         {"/srv/long", false, std::string(kMaxLineBytes, 'x')},
                                         {"/srv/none", false, std::nullopt}};
    EXPECT_EQ(parsed->hits, want);
}

// The search script's listing step over a real tree: find, the 501-line cap, "d "/"f " tags.
std::string listing_of(const fs::path& root) {
    const auto r = test::run_process(
        {"/bin/sh", "-c",
         "echo KLV_SEARCH; cd \"$1\" || exit 1; find . -xdev 2>/dev/null </dev/null | head -n 501 "
         "| while IFS= read -r e; do if [ -d \"$e\" ]; then printf 'd %s\\n' \"$e\"; else "
         "printf 'f %s\\n' \"$e\"; fi; done",
         "sh", root.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

void make_files(const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i)
        std::ofstream(dir / ("f" + std::to_string(i) + ".log")) << "x";
}

TEST(SearchParse, RealListingsAreCappedAt500Hits) {
    struct Tree {
        const char* what;
        int files;  // in one sub-folder; find also lists "." and the folder itself
        std::size_t hits;
        bool truncated;
    };
    const Tree trees[] = {
        {"600 entries", 598, 500, true},
        {"exactly 500 entries", 498, 500, false},
        {"a few entries", 3, 5, false},
    };
    for (const auto& t : trees) {
        SCOPED_TRACE(t.what);
        test::TempDir dir;
        make_files(dir.path() / "logs", t.files);
        const std::string root = dir.path().string();
        auto parsed = parse(run_of(listing_of(dir.path()), "", 0), root + "/", std::nullopt,
                            stand_in_helpers());
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
        EXPECT_EQ(parsed->hits.size(), t.hits);
        EXPECT_EQ(parsed->truncated, t.truncated);
        ASSERT_FALSE(parsed->hits.empty());
        EXPECT_EQ(parsed->hits.front(), (SearchHit{root, true}));
        for (const auto& hit : parsed->hits) {
            EXPECT_EQ(hit.is_dir, fs::is_directory(hit.path)) << hit.path;
            EXPECT_TRUE(fs::exists(hit.path)) << hit.path;
        }
    }
}

TEST(SearchParse, ResultAndRequestJsonForms) {
    SearchResult result{{{"/srv/a", true}, {"/srv/b", false}}, true, StopReason::cancelled};
    EXPECT_EQ(records::write(result), R"({"hits":[{"path":"/srv/a","is_dir":true,"line":null},)"
                                      R"({"path":"/srv/b","is_dir":false,"line":null}],)"
                                      R"("truncated":true,"stopped":"cancelled"})");
    EXPECT_EQ(records::write(SearchResult{}), R"({"hits":[],"truncated":false,"stopped":null})");

    auto request = records::read<SearchRequest>(R"({"path":"/srv","name":"*.log","content":""})");
    ASSERT_TRUE(request.has_value()) << request.error().display();
    EXPECT_EQ(*request, (SearchRequest{"/srv", "*.log", ""}));
    auto missing = records::read<SearchRequest>(R"({"path":"/srv","name":"x"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("missing field `content`"), std::string::npos);
}

}  // namespace
}  // namespace klv::remote_search
