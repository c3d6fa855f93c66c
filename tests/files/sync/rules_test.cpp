// The rules of folder compare and sync without a server: exclude matching, the server's time
// field, the listing and digest readers, the statuses and their order, the plan rules, the
// script readers, and the local walk and time setting on a private folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "files/sync/folder_sync.hpp"
#include "models/record.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace folder_sync;
using Status = folder_sync::Status;

TEST(FolderSyncRules, ExcludesMatchBytesNotCharacters) {
    struct Case {
        std::string pattern, name;
        bool match;
    } cases[] = {
        {"*.tmp", "a.tmp", true}, {"*.tmp", "a.TMP", false},  {"*.tmp", "cache.tmp", true},
        {"*", "", true},          {"?", "a", true},           {"?", "\xC3\xA9", false},
        {"??", "\xC3\xA9", true}, {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false},
        {"*a", "bbbba", true},    {"a?c", "abc", true},       {"a?c", "ac", false},
        {"**x", "x", true},       {"x", "X", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;

    EXPECT_EQ(exclude_refusal({"a/b"}),
              "the exclude \"a/b\" must be a name, with * and ? as wildcards (no /, [ ] or \\)");
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "x[", "x]", "a\\b", "a\nb"})
        EXPECT_TRUE(exclude_refusal({"ok", bad})) << bad;
    EXPECT_EQ(exclude_refusal(std::vector<std::string>(65, "x")), "at most 64 excludes");
    EXPECT_FALSE(exclude_refusal(std::vector<std::string>(64, "x")));
    EXPECT_FALSE(exclude_refusal({std::string(128, 'a')}));
    EXPECT_TRUE(exclude_refusal({std::string(129, 'a')}));
}

TEST(FolderSyncRules, ServerTimesAreReadExactlyFromTheirDecimals) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"12.9", 12},
        {"-0.5", -1},
        {"-3", -3},
        {"-3.000", -3},
        {"1700000000.9999999999", 1700000000},  // a double would round this up
        {"+5", 5},
        {".5", 0},
        {"7.", 7},
        {"1.5e3", 1500},
        {"-1.5E0", -2},
        {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999.5", std::numeric_limits<std::int64_t>::min()},
        {"1e400", std::numeric_limits<std::int64_t>::max()},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {"12x", std::nullopt},
        {"1e", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(whole_seconds(c.text), c.seconds) << c.text;
}

// The reader of the listing script's reply (after the start marker).
TEST(FolderSyncRules, ServerListingLines) {
    const ReplyRun ok{"", 0};
    auto listed = parse_remote_listing(
        "d\t4096\t1.0\t.\n"
        "f\t12\t100.9\t./a\n"
        "d\t0\t5\t./dir\n"
        "l\tjunk\t5\t./dir/link\n"
        "81a4\t+3\t-0.5\t./hex file\n"
        "-rw-r--r--\t+12\t7\t./mode\ttab\n"
        "\n"
        "f\t1\t1\t./bad\xEF\xBF\xBDname\n"
        "KLV_SYNC_END 0\n"
        "f\t1\t1\t./after\n",
        "/srv", ok);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (Listing{{"a", {Kind::file, 12, 100}},
                                {"dir", {Kind::dir, 0, 5}},
                                {"dir/link", {Kind::other, 0, 5}},
                                {"hex file", {Kind::file, 3, -1}},
                                {"mode\ttab", {Kind::file, 12, 7}}}));

    struct Case {
        std::string reply, error;
    } cases[] = {
        {"f\t1\t1\n", "unexpected reply while listing /srv: f\t1\t1"},
        {"f\tx\t1\t./a\n", "unexpected reply while listing /srv: f\tx\t1\t./a"},
        {"f\t1\tnan\t./a\n", "unexpected reply while listing /srv: f\t1\tnan\t./a"},
        {"zz\t1\t1\t./a\n", "unexpected reply while listing /srv: zz\t1\t1\t./a"},
        {"\t1\t1\t./a\n", "unexpected reply while listing /srv: \t1\t1\t./a"},
        {"f\t1\t1\ta\n", "unexpected reply while listing /srv: f\t1\t1\ta"},
        {"f\t1\t1\t./\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\n",
         "a name in /srv matches a stored secret and was masked in the server's reply; exclude "
         "it or rename it"},
        {"f\t1\t1\t./a\n[Kelvantrim: stdout truncated after 4 MiB]",
         "the listing of /srv is too long; choose a smaller folder or exclude more"},
        {"f\t1\t1\t./a\nKLV_SYNC_END 1\n",
         "cannot read everything in /srv: the remote command exited with status 0"},
        {"f\t1\t1\t./a\n", "cannot list /srv: the remote command exited with status 0"},
        {"KLV_NO_FOLDER\n",
         "cannot list /srv: there is no such folder on the server, or this account cannot open "
         "it"},
    };
    for (const auto& c : cases) {
        auto r = parse_remote_listing(c.reply, "/srv", ok);
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error(), c.error);
    }
    // The find's own complaint is the detail of an unreadable subfolder.
    auto unreadable = parse_remote_listing("KLV_SYNC_END 1\n", "/srv",
                                           {"find: './locked': Permission denied\n", 0});
    EXPECT_EQ(unreadable.error(),
              "cannot read everything in /srv: find: './locked': Permission denied");

    // 50,000 entries and the end line fit; without the end line there were more.
    std::string full;
    for (int i = 0; i < 50001; ++i)
        full += "f\t1\t1\t./n" + std::to_string(i) + "\n";
    EXPECT_EQ(parse_remote_listing(full, "/srv", ok).error(),
              "/srv holds more than 50000 entries; choose a smaller folder or exclude more");
}

TEST(FolderSyncRules, DigestLinesOfSha256sumAndShasum) {
    const std::string hex(64, 'a');
    const std::string upper(64, 'A');
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> read;
    } cases[] = {
        {hex + "  ./a b", std::pair{"a b", hex}},
        {hex + " *./a", std::pair{"a", hex}},
        {upper + "  ./a", std::pair{"a", hex}},
        {"\\" + hex + "  ./a\\\\b", std::pair{"a\\b", hex}},
        {"\\" + hex + "  ./a\\nb", std::pair{"a\nb", hex}},
        {"\\" + hex + "  ./a\\x", std::nullopt},
        {"\\" + hex + "  ./a\\", std::nullopt},
        {hex + "  a", std::nullopt},
        {hex + " ./a", std::nullopt},
        {hex.substr(1) + "g  ./a", std::nullopt},
        {hex + "  ", std::nullopt},
        {"sha256sum: ./x: Permission denied", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digest_line(c.line), c.read) << c.line;
}

TEST(FolderSyncRules, CandidatesAndHashingLines) {
    Listing local, remote;
    for (int i = 0; i < 250; ++i) {
        const auto name = "f" + std::to_string(1000 + i);
        local[name] = {Kind::file, 5, 1};
        remote[name] = {Kind::file, 5, 99999};  // times play no part
    }
    local["other size"] = {Kind::file, 1, 1};
    remote["other size"] = {Kind::file, 2, 1};
    local["dir"] = {Kind::dir, 0, 1};
    remote["dir"] = {Kind::dir, 0, 1};
    local["only here"] = {Kind::file, 5, 1};
    const auto candidates = checksum_candidates(local, remote);
    ASSERT_EQ(candidates.size(), 250u);
    const auto script = checksum_script("/srv", candidates);
    std::size_t lines = 0, words_seen = 0;
    for (std::size_t at = 0; (at = script.find("$h -- ", at)) != std::string::npos; ++at) {
        ++lines;
        const auto end = script.find('\n', at);
        const auto line = script.substr(at, end - at);
        std::size_t n = 0;
        for (std::size_t p = 0; (p = line.find("'./", p)) != std::string::npos; ++p)
            ++n;
        EXPECT_EQ(n, lines < 3 ? 100u : 50u);
        words_seen += n;
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(words_seen, 250u);
    EXPECT_TRUE(script.ends_with("echo KLV_SYNC_END\n"));
}

TEST(FolderSyncRules, PathsAreOrderedByPieces) {
    std::vector<std::string> paths = {"a-b", "a b", "a/x", "a", "a/x/y", "b", "a/w"};
    std::sort(paths.begin(), paths.end(), path_before);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/w", "a/x", "a/x/y", "a b", "a-b", "b"}));
}

// Each row: what each side holds at "p" (absent when no kind), the verdict, the hour shift and
// the status.
TEST(FolderSyncRules, StatusOfOnePath) {
    struct Case {
        const char* name;
        std::optional<Side> l, r;
        std::optional<bool> verdict;
        bool hour_shift;
        Status status;
    };
    const auto file = [](std::uint64_t size, std::int64_t t) { return Side{Kind::file, size, t}; };
    const Side dir{Kind::dir, 0, 0};
    const Side other{Kind::other, 0, 0};
    const Case cases[] = {
        {"2 s apart, equal sizes", file(5, 100), file(5, 102), {}, false, Status::same},
        {"2 s apart, other sizes", file(5, 100), file(6, 102), {}, false, Status::differ},
        {"3 s apart, local later", file(5, 103), file(5, 100), {}, false, Status::newer_local},
        {"3 s apart, server later", file(5, 100), file(9, 103), {}, false, Status::newer_remote},
        {"an hour apart without the shift",
         file(5, 3700),
         file(5, 100),
         {},
         false,
         Status::newer_local},
        {"an hour apart with the shift", file(5, 100), file(5, 3700), {}, true, Status::same},
        {"3602 s, other sizes, shift", file(5, 100), file(6, 3702), {}, true, Status::differ},
        {"3603 s with the shift", file(5, 100), file(5, 3703), {}, true, Status::newer_remote},
        {"equal digests a day apart", file(5, 100), file(5, 86500), true, false, Status::same},
        {"other digests 1 s apart", file(5, 100), file(5, 101), false, false, Status::differ},
        {"other digests an hour apart, shift", file(5, 100), file(5, 3700), false, true,
         Status::differ},
        {"two folders", dir, dir, {}, false, Status::same},
        {"file against folder", file(1, 1), dir, {}, false, Status::type_clash},
        {"link against folder", other, dir, {}, false, Status::link},
        {"local link only", other, {}, {}, false, Status::link},
        {"server link only", {}, other, {}, false, Status::link},
        {"local only", file(1, 1), {}, {}, false, Status::only_local},
        {"server only", {}, file(1, 1), {}, false, Status::only_remote},
    };
    for (const auto& c : cases) {
        Listing local, remote;
        if (c.l) local["p"] = *c.l;
        if (c.r) remote["p"] = *c.r;
        Verdicts verdicts;
        if (c.verdict) verdicts["p"] = *c.verdict;
        const auto entries = compare(local, remote, verdicts, c.hour_shift);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].status, c.status) << c.name;
    }
}

TEST(FolderSyncRules, BlockedPathsPassTheirStatusDown) {
    const Side dir{Kind::dir, 0, 0};
    const Side f{Kind::file, 1, 1};
    const Listing local{{"a", f}, {"b", {Kind::other, 0, 0}}, {"c", dir}, {"c/x", f}, {"c/y", dir}};
    // ".." cannot come from a listing of ours; it stands for a server name no local file can have.
    const Listing remote{{"a", dir}, {"a/x", f},  {"b", dir},  {"b/f", f}, {"d", dir},
                         {"d/e", f}, {"..", dir}, {"../f", f}, {"c/x", f}, {"c/y", f}};
    std::vector<std::pair<std::string, Status>> got;
    for (const auto& e : compare(local, remote, {}, false))
        got.emplace_back(e.path, e.status);
    const std::vector<std::pair<std::string, Status>> want = {
        {"..", Status::bad_name},    {"../f", Status::bad_name},   {"a", Status::type_clash},
        {"a/x", Status::type_clash}, {"b", Status::link},          {"b/f", Status::link},
        {"c", Status::only_local},   {"c/x", Status::same},        {"c/y", Status::type_clash},
        {"d", Status::only_remote},  {"d/e", Status::only_remote},
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(compare({}, {}, {}, false).empty());
}

TEST(FolderSyncRules, ComparisonRecordsKeepTheirKeysInOrder) {
    Comparison c{"/l", "~/r", {{"a", Status::only_local, Side{Kind::file, 3, -5}, std::nullopt}}};
    EXPECT_EQ(records::write(c),
              R"({"local":"/l","remote":"~/r","entries":[{"path":"a","status":"only_local",)"
              R"("local":{"kind":"file","size":3,"mtime":-5},"remote":null}]})");
    auto from_array =
        records::read<CompareRequest>(std::string_view(R"(["/l","/r",["*.o"],true])"));
    ASSERT_TRUE(from_array) << from_array.error().display();
    EXPECT_EQ(*from_array, (CompareRequest{"/l", "/r", {"*.o"}, true, false}));
    auto missing = records::read<CompareRequest>(std::string_view(R"({"local":"/l","x":1})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("missing field `remote`"), std::string::npos);
    EXPECT_FALSE(records::read<CompareRequest>(std::string_view(R"(["/l"])")));
    EXPECT_EQ(records::write(RunOutcome{}),
              R"({"copied":0,"failed_count":0,"failed":[],"not_started":0,"cancelled":false,)"
              R"("deleted":0,"kept_count":0,"kept":[],"deletion_error":null,)"
              R"("deletions_skipped":false,"times_not_kept":0})");
    auto plan = records::read<RunRequest>(std::string_view(
        R"({"local":"/l","remote":"/r","direction":"both","items":[{"path":"a","is_dir":false,"action":"download","mtime":null}]})"));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_FALSE(plan->mirror);
    EXPECT_FALSE(plan->production_confirmed);
    EXPECT_EQ(plan->items.at(0).mtime, std::nullopt);
}

// Each row: a plan and the message of its first refusal (none when it passes).
TEST(FolderSyncRules, PlanRules) {
    const auto item = [](std::string path, Action a, bool dir = false) {
        return Item{std::move(path), dir, a, std::nullopt};
    };
    const auto plan = [](Direction d, bool mirror, std::vector<Item> items,
                         std::string remote = "/srv/site") {
        return RunRequest{"/l", std::move(remote), d, mirror, std::move(items), false};
    };
    const Item up = item("a", Action::upload);
    struct Case {
        const char* name;
        RunRequest plan;
        std::optional<std::string> refusal;
    };
    std::vector<Item> many(100000, up);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].path = "f" + std::to_string(i);
    std::vector<Item> too_many = many;
    too_many.push_back(item("extra", Action::upload));
    const Case cases[] = {
        {"relative server folder", plan(Direction::upload, false, {up}, "srv/data"),
         "\"srv/data\" is not an absolute path"},
        {"server folder on two lines", plan(Direction::upload, false, {up}, "/srv\nx"),
         "the server folder must be on one line"},
        {"mirror both ways, no deletion", plan(Direction::both, true, {up}),
         "Mirror works in one direction only"},
        {"no items", plan(Direction::upload, false, {}), "nothing to synchronize"},
        {"100,000 items", plan(Direction::upload, false, many), std::nullopt},
        {"100,001 items", plan(Direction::upload, false, too_many), "too many entries"},
        {"absolute item", plan(Direction::upload, false, {item("/etc/passwd", Action::upload)}),
         "\"/etc/passwd\" is not a path inside the synchronized folders"},
        {"doubled slash", plan(Direction::upload, false, {item("a//b", Action::upload)}),
         "\"a//b\" is not a path inside the synchronized folders"},
        {"trailing slash", plan(Direction::upload, false, {item("a/", Action::upload)}),
         "\"a/\" is not a path inside the synchronized folders"},
        {"dot piece", plan(Direction::upload, false, {item("./a", Action::upload)}),
         "\"./a\" is not a path inside the synchronized folders"},
        {"dot-dot piece", plan(Direction::upload, false, {item("a/../b", Action::upload)}),
         "\"a/../b\" is not a path inside the synchronized folders"},
        {"line feed", plan(Direction::upload, false, {item("a\nb", Action::upload)}),
         "\"a\\nb\" is not a path inside the synchronized folders"},
        {"planned twice",
         plan(Direction::both, false, {up, item("b", Action::upload), item("a", Action::download)}),
         "\"a\" is planned twice"},
        {"download in an upload", plan(Direction::upload, false, {item("a", Action::download)}),
         "\"a\" cannot be downloaded in this synchronization"},
        {"upload in a download", plan(Direction::download, false, {up}),
         "\"a\" cannot be uploaded in this synchronization"},
        {"delete without mirror",
         plan(Direction::upload, false, {item("a", Action::delete_remote)}),
         "\"a\" cannot be deleted in this synchronization"},
        {"local delete in an upload",
         plan(Direction::upload, true, {item("a", Action::delete_local)}),
         "\"a\" cannot be deleted in this synchronization"},
        {"server delete in the home folder",
         plan(Direction::upload, true, {item("a", Action::delete_remote)}, "~/"),
         "Mirror does not delete in / or the home folder on the server"},
        {"server delete in /",
         plan(Direction::upload, true, {item("a", Action::delete_remote)}, "/"),
         "Mirror does not delete in / or the home folder on the server"},
        {"server delete below the home folder",
         plan(Direction::upload, true, {item("a", Action::delete_remote)}, "~/site"), std::nullopt},
        {"local delete in /",
         plan(Direction::download, true, {item("a", Action::delete_local)}, "/"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_refusal(c.plan), c.refusal) << c.name;
}

TEST(FolderSyncRules, FoldersToCreateAndTheDeletionOrder) {
    const auto item = [](std::string path, Action a, bool dir = false) {
        return Item{std::move(path), dir, a, std::nullopt};
    };
    RunRequest plan{"/l",
                    "/r",
                    Direction::both,
                    false,
                    {item("a/b/x.txt", Action::upload), item("a-b/y.txt", Action::upload),
                     item("a/b", Action::download, true), item("a/b/c.txt", Action::download)},
                    false};
    EXPECT_EQ(plan.folders_to_create(Action::upload),
              (std::vector<std::string>{"a", "a-b", "a/b"}));
    EXPECT_EQ(plan.folders_to_create(Action::download), (std::vector<std::string>{"a", "a/b"}));

    RunRequest mirror{
        "/l",
        "/r",
        Direction::upload,
        true,
        {item("a/b/f1", Action::delete_remote), item("a/f2", Action::delete_remote),
         item("a", Action::delete_remote, true), item("a/b", Action::delete_remote, true),
         item("g", Action::delete_remote), item("up", Action::upload)},
        false};
    std::vector<std::string> order;
    for (const auto& d : mirror.deletions())
        order.push_back(d.path);
    EXPECT_EQ(order, (std::vector<std::string>{"a/b/f1", "a/f2", "g", "a/b", "a"}));

    std::vector<std::string> folders;
    for (int i = 0; i < 250; ++i)
        folders.push_back(fmt::format("d{:03}", i));
    const auto script = mkdir_script("/r", folders);
    std::vector<std::size_t> per_line;
    for (std::size_t at = 0; (at = script.find("mkdir -p -- ", at)) != std::string::npos; ++at) {
        const auto start = script.rfind('\n', at) + 1;
        const auto line = script.substr(start, script.find('\n', at) - start);
        EXPECT_TRUE(line.ends_with(" || exit 1")) << line;
        std::size_t n = 0;
        for (std::size_t p = 0; (p = line.find("'./d", p)) != std::string::npos; ++p)
            ++n;
        per_line.push_back(n);
    }
    EXPECT_EQ(per_line, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(script.find("'./d099' './d100'"), std::string::npos) << "a slice ends at 100";
}

TEST(FolderSyncRules, OutcomeListsStopAtFiftyButCountOn) {
    RunOutcome out;
    for (int i = 0; i < 60; ++i) {
        out.fail("p" + std::to_string(i), "no");
        out.keep("k" + std::to_string(i));
    }
    EXPECT_EQ(out.failed_count, 60u);
    EXPECT_EQ(out.failed.size(), 50u);
    EXPECT_EQ(out.failed.front(), "p0: no");
    EXPECT_EQ(out.kept_count, 60u);
    EXPECT_EQ(out.kept.size(), 50u);
}

// The readers of the scripts' replies: the start marker as a whole line, the refusal wherever it
// stands, the end marker compared exactly, the kept lines.
TEST(FolderSyncRules, ScriptReplies) {
    struct Case {
        const char* name;
        std::string out, err;
        int exit;
        std::string result;  // the lines joined by "|", or "error: " and the message
    } cases[] = {
        {"banner before the marker", "Welcome\nKLV_SYNC\na\nb\nKLV_SYNC_END\ntail\n", "", 0, "a|b"},
        {"marker at the very end", "banner KLV_SYNC", "", 0,
         "error: synchronizing folders needs a shell on the server, and this account has none"},
        {"marker inside a line", "xKLV_SYNC\nKLV_SYNC_END\n", "", 1,
         "error: synchronizing folders needs a shell on the server, and this account has none"},
        {"ssh failed", "", "Permission denied (publickey).\n", 255,
         "error: cannot delete: Permission denied (publickey)."},
        {"refusal wins", "KLV_SYNC\nx\nKLV_REFUSED\nKLV_SYNC_END\n", "", 3,
         "error: Mirror does not delete on the server in ~/s: it is /, the account's home folder "
         "or a folder that holds it"},
        {"end marker with a carriage return", "KLV_SYNC\nKLV_SYNC_END\r\n", "", 0,
         "error: cannot delete in ~/s: the remote command exited with status 0"},
        {"stopped at the cd", "KLV_SYNC\nKLV_NO_FOLDER\n", "", 1,
         "error: cannot delete in ~/s: there is no such folder on the server, or this account "
         "cannot open it"},
        {"kept lines", "KLV_SYNC\nKLV_KEPT a/b c.txt\nKLV_KEPTx\nKLV_KEPT d\nKLV_SYNC_END\n", "", 0,
         "kept: a/b c.txt|d"},
    };
    for (const auto& c : cases) {
        const Reply reply{c.out, c.err, c.exit};
        std::string got;
        if (std::string_view(c.name) == "kept lines") {
            auto kept = kept_paths(reply, "~/s");
            ASSERT_TRUE(kept) << kept.error().display();
            got = "kept: ";
            for (const auto& k : *kept)
                got += (got.size() > 6 ? "|" : "") + k;
        } else {
            auto lines = finished(reply, "delete", "~/s");
            if (!lines) {
                got = "error: " + lines.error().display();
            } else {
                for (const auto l : *lines)
                    got += (got.empty() ? "" : "|") + std::string(l);
            }
        }
        EXPECT_EQ(got, c.result) << c.name;
    }
}

TEST(FolderSyncRules, PrologueWordsAndTheServerFolderTest) {
    EXPECT_EQ(prologue("~"),
              "echo KLV_SYNC\ncd \"$HOME\" 2>/dev/null || { echo KLV_NO_FOLDER; exit 1; }\n");
    EXPECT_EQ(prologue("/srv/a b"),
              "echo KLV_SYNC\ncd '/srv/a b' 2>/dev/null || { echo KLV_NO_FOLDER; exit 1; }\n");
    EXPECT_EQ(words({"a b", "it's"}), "'./a b' './it'\\''s'");
    EXPECT_TRUE(check_remote_root("/srv"));
    EXPECT_TRUE(check_remote_root("~/x"));
    EXPECT_EQ(check_remote_root("srv/data").error().display(),
              "\"srv/data\" is not an absolute path");
    EXPECT_EQ(check_remote_root("/a\rb").error().display(),
              "the server folder must be on one line");
}

TEST(FolderSyncRules, LocalTargetGoesThroughNoLinkOrFile) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "a");
    test::write_file(dir.path() / "file", "x");
    EXPECT_EQ(local_target(dir.path(), "a/b/c.txt").error().display(),
              (dir.path() / "a").string() + " is a link or not a folder");
    EXPECT_EQ(local_target(dir.path(), "file/c").error().display(),
              (dir.path() / "file").string() + " is a link or not a folder");
    EXPECT_EQ(*local_target(dir.path(), "missing/b/c.txt"), dir.path() / "missing/b/c.txt");
    EXPECT_EQ(*local_target(dir.path(), "a"), dir.path() / "a");  // the last piece is not tested
}

// One tree with what the walk must leave out or not follow.
TEST(FolderSyncRules, LocalWalk) {
    test::TempDir dir;
    const auto root = dir.path();
    fs::create_directories(root / "sub/deeper");
    test::write_file(root / "sub/deeper/f.txt", "12345");
    test::write_file(root / "a.tmp", "x");
    test::write_file(root / "sub/b.tmp", "x");
    fs::create_directories(root / "cache.tmp/inner");
    test::write_file(root / "cache.tmp/inner/x", "x");
    test::write_file(root / "KEEP.TMP", "x");
    test::write_file(root / "q", "one byte name");
    test::write_file(root / "\xC3\xA9", "two byte name");
    test::write_file(root / "new\nline", "x");
    fs::create_directories(root / "bad\xFFutf8/below");
    fs::create_directory_symlink(root / "sub", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const struct timespec old[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sub/deeper/f.txt").c_str(), old, 0), 0);

    std::atomic<bool> cancel{false};
    auto listed = walk_local(root, {"*.tmp", "?"}, cancel);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> paths;
    for (const auto& [p, s] : *listed)
        paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{"KEEP.TMP", "fifo", "link", "sub", "sub/deeper",
                                               "sub/deeper/f.txt", "\xC3\xA9"}));
    EXPECT_EQ(listed->at("link"), (Side{Kind::other, 0, listed->at("link").mtime}));
    EXPECT_EQ(listed->at("fifo").kind, Kind::other);
    EXPECT_EQ(listed->at("sub/deeper/f.txt"), (Side{Kind::file, 5, -86400}));

    cancel = true;
    EXPECT_EQ(walk_local(root, {}, cancel).error(), "the comparison was cancelled");
}

TEST(FolderSyncRules, LocalWalkStopsAtFiftyThousandAndOne) {
    test::TempDir dir;
    std::atomic<bool> cancel{false};
    for (int i = 0; i < 50000; ++i) {
        const int fd = ::open((dir.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto full = walk_local(dir.path(), {}, cancel);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), 50000u);
    test::write_file(dir.path() / "one more", "");
    EXPECT_EQ(walk_local(dir.path(), {}, cancel).error(),
              dir.path().string() +
                  " holds more than 50000 entries; choose a smaller folder or exclude more");
}

TEST(FolderSyncRules, SettingALocalTimeNeitherFollowsALinkNorBlocksOnAFifo) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    test::write_file(dir.path() / "target", "x");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir.path() / "target").c_str(), &before), 0);

    EXPECT_TRUE(set_local_time(dir.path() / "file", 1000));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_FALSE(set_local_time(dir.path() / "link", 1000));
    EXPECT_FALSE(set_local_time(dir.path() / "fifo", 1000));
    EXPECT_FALSE(set_local_time(dir.path() / "missing", 1000));
    EXPECT_FALSE(set_local_time(dir.path() / "file", -1));
    ASSERT_EQ(::stat((dir.path() / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(FolderSyncRules, ServerTimeLines) {
    const auto script = remote_times_script("/r", {{"a b", 0}, {"old", -1}, {"new", 1700000000}});
    EXPECT_NE(script.find("TZ=UTC0; export TZ\n"), std::string::npos);
    EXPECT_NE(script.find("if klv_linked 0 'a b'; then echo KLV_FAILED; else touch -c -t "
                          "197001010000.00 -- './a b' 2>/dev/null || echo KLV_FAILED; fi\n"),
              std::string::npos);
    EXPECT_NE(script.find("\necho KLV_FAILED\n"), std::string::npos);
    EXPECT_NE(script.find("touch -c -t 202311142213.20 -- './new'"), std::string::npos);
    const auto deletion = deletion_script("/r", {Item{"d", true, Action::delete_remote, {}},
                                                 Item{"a b", false, Action::delete_remote, {}}});
    EXPECT_NE(deletion.find("if klv_linked 0 'd'; then :; else rmdir -- './d' 2>/dev/null || "
                            "printf '%s\\n' 'KLV_KEPT d'; fi\n"),
              std::string::npos);
    EXPECT_NE(deletion.find("rm -f -- './a b' || printf '%s\\n' 'KLV_KEPT a b'; fi\n"),
              std::string::npos);
    EXPECT_NE(deletion.find(std::string(home_check())), std::string::npos);
}

// The server-side steps run by each shell a server may have, in a folder one of whose folders
// was swapped for a link: the deletions, folders and times behind the link are left alone and
// reported by index, the rest is done, and a backslash in a name reaches the reply unchanged.
TEST(FolderSyncRules, StepsLeaveWhatIsBehindALinkAloneInEveryShell) {
    for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash", "/usr/bin/busybox"}) {
        SCOPED_TRACE(shell);
        test::TempDir dir;
        const fs::path root = dir.path() / "root";
        const fs::path other = dir.path() / "other";
        fs::create_directories(root / "in");
        fs::create_directories(other / "deep");
        test::write_file(root / "in/x", "x");
        test::write_file(root / "gone", "g");
        test::write_file(other / "keep", "k");
        test::write_file(other / "deep/keep", "k");
        fs::create_directory_symlink(other, root / "sub");
        const auto run = [&](const std::string& script) {
            std::vector<std::string> argv{shell};
            if (shell.ends_with("busybox")) argv.push_back("sh");
            argv.push_back("-c");
            argv.push_back(script);
            test::ProcessOptions options;
            options.env["HOME"] = (dir.path() / "home").string();
            fs::create_directories(dir.path() / "home");
            const auto ran = test::run_process(argv, options);
            auto lines = finished(Reply{ran.out, ran.err, ran.exit_code}, "step", root.string());
            EXPECT_TRUE(lines) << ran.out << ran.err;
            std::vector<std::string> out;
            if (lines)
                for (const auto l : *lines)
                    out.emplace_back(l);
            return out;
        };
        const auto deleted = run(
            deletion_script(root.string(), {Item{"sub/keep", false, Action::delete_remote, {}},
                                            Item{"sub/deep/keep", false, Action::delete_remote, {}},
                                            Item{"gone", false, Action::delete_remote, {}},
                                            Item{"in/a\\cb", false, Action::delete_remote, {}},
                                            Item{"sub/deep", true, Action::delete_remote, {}}}));
        EXPECT_EQ(deleted, (std::vector<std::string>{"KLV_LINKED 0 sub", "KLV_LINKED 1 sub",
                                                     "KLV_LINKED 4 sub"}));
        EXPECT_TRUE(fs::exists(other / "keep"));
        EXPECT_TRUE(fs::exists(other / "deep/keep"));
        EXPECT_FALSE(fs::exists(root / "gone"));

        // A folder where a file was planned: rm refuses it, and the kept line names it whole.
        fs::create_directories(root / "in/a\\cb");
        const auto kept = run(
            deletion_script(root.string(), {Item{"in/a\\cb", false, Action::delete_remote, {}}}));
        EXPECT_EQ(kept, std::vector<std::string>{"KLV_KEPT in/a\\cb"});

        const auto made = run(mkdir_script(root.string(), {"in/new", "sub", "sub/made"}));
        EXPECT_EQ(made, (std::vector<std::string>{"KLV_LINKED 1 sub", "KLV_LINKED 2 sub"}));
        EXPECT_TRUE(fs::is_directory(root / "in/new"));
        EXPECT_FALSE(fs::exists(other / "made"));

        const auto timed = run(remote_times_script(
            root.string(), {{"sub/keep", 1000}, {"in/x", 2000}, {"sub/deep/keep", 3000}}));
        EXPECT_EQ(linked_entries({timed.begin(), timed.end()}),
                  (std::map<std::size_t, std::string>{{0, "sub"}, {2, "sub"}}));
        struct stat st {};
        ASSERT_EQ(::stat((root / "in/x").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 2000);
        ASSERT_EQ(::stat((other / "keep").c_str(), &st), 0);
        EXPECT_NE(st.st_mtim.tv_sec, 1000);
    }
}

}  // namespace
}  // namespace klv
