// Listing with filters and paging, and the CSV and JSON exports, on a real SQLite file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit_log/export.hpp"
#include "audit_log/query.hpp"
#include "fixture.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using audit_log::AuditAction;
using audit_log::AuditOutcome;
using audit_log::AuditQuery;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

class AuditList : public AuditDb {
  protected:
    std::expected<audit_log::AuditPage, DomainError> list(const AuditQuery& q) {
        return commands::audit::audit_log_list(handle(), q);
    }
};

TEST_F(AuditList, PagingClampsTheLimit) {
    put_many(260);
    struct Case {
        std::optional<std::uint32_t> limit, offset;
        std::size_t rows;
        std::uint32_t used;
    };
    for (Case c : {Case{{}, {}, 50, 50}, Case{0, {}, 1, 1}, Case{1000, {}, 200, 200},
                   Case{10, 255, 5, 10}, Case{10, 1000, 0, 10}}) {
        AuditQuery q;
        q.limit = c.limit;
        q.offset = c.offset;
        auto page = list(q);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->entries.size(), c.rows);
        EXPECT_EQ(page->limit, c.used);
        EXPECT_EQ(page->total, 260u);
    }
    auto first = list({});
    EXPECT_EQ(first->entries.front().detail, "row 259");  // newest first
}

TEST_F(AuditList, TimeFiltersNormaliseToUtc) {
    // A recent whole second, so that retention keeps the rows.
    auto t = std::chrono::floor<std::chrono::seconds>(Clock::now() - 24h);
    put(t - 1ms, AuditAction::kServerSave, "before");
    put(t, AuditAction::kServerDelete, "at");
    put(t + 500ms, AuditAction::kFileUpload, "after");
    std::string plus_two = time::format_rfc3339(t + 2h, time::Fraction::kNone, time::Offset::kZ);
    plus_two.back() = '+';
    AuditQuery from;
    from.from = plus_two + "02:00";
    EXPECT_EQ(list(from)->total, 2u);
    AuditQuery to;
    to.to = time::format_rfc3339(t, time::Fraction::kNone, time::Offset::kZ);
    EXPECT_EQ(list(to)->total, 2u);
}

TEST_F(AuditList, FilterValidationNamesTheFirstBadMember) {
    struct Case {
        AuditQuery q;
        const char* field;
        const char* message;
    };
    auto make = [](auto set) {
        AuditQuery q;
        set(q);
        return q;
    };
    const Case cases[] = {
        {make([](AuditQuery& q) { q.from = "2024-05-01"; }), "from",
         "time must be an RFC 3339 timestamp"},
        {make([](AuditQuery& q) { q.action = "SERVER.SAVE"; }), "action", "unknown audit action"},
        {make([](AuditQuery& q) {
             q.action = "server.savex";
             q.outcome = "x";
         }),
         "action", "unknown audit action"},
        {make([](AuditQuery& q) { q.outcome = "OK"; }), "outcome", "unknown audit outcome"},
        {make([](AuditQuery& q) { q.server_id = std::string(129, 's'); }), "server_id",
         "server id is too long"},
        {make([](AuditQuery& q) { q.text = std::string(201, 't'); }), "text",
         "search text is limited to 200 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto page = list(c.q);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().code(), "validation.invalid_value");
        EXPECT_EQ(page.error().context().at("field"), c.field);
        EXPECT_EQ(page.error().message(), c.message);
    }
    AuditQuery ok;
    ok.action = "  server.save ";
    ok.server_id = std::string(128, 's');
    ok.text = std::string(200, 't');
    EXPECT_TRUE(list(ok));
}

TEST_F(AuditList, TextSearchIsLiteral) {
    put(Clock::now() - 3h, AuditAction::kServerSave, "100%");
    put(Clock::now() - 2h, AuditAction::kServerSave, "1000", AuditOutcome::ok, "x");
    put(Clock::now() - 1h, AuditAction::kServerSave, "axb a\\b", AuditOutcome::ok, "y");
    struct Case {
        const char* text;
        std::uint64_t matches;
    };
    for (Case c : {Case{"100%", 1}, Case{"a_b", 0}, Case{"a\\b", 1}, Case{"   ", 3},
                   Case{"SERVER.save", 3}}) {
        SCOPED_TRACE(c.text);
        AuditQuery q;
        q.text = c.text;
        EXPECT_EQ(list(q)->total, c.matches);
    }
}

TEST_F(AuditList, DuplicateQueryMemberIsRefused) {
    EXPECT_FALSE(audit_log::read_query(R"({"action":"server.save","action":"file.upload"})"));
    auto q = audit_log::read_query(R"({"outcome":"ok","other":1})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->outcome, "ok");
}

// ---- export ------------------------------------------------------------------------------

class AuditExport : public AuditList {
  protected:
    std::expected<audit_log::AuditExportResult, DomainError> run(std::string path,
                                                                 std::string format) {
        return commands::audit::audit_log_export(handle(),
                                                 {std::move(path), std::move(format), {}});
    }
};

TEST_F(AuditExport, EmptyLogGivesHeaderOrEmptyEntries) {
    auto csv = dir / "out.csv";
    ASSERT_TRUE(run(csv.string(), "csv"));
    EXPECT_EQ(read_file(csv),
              "occurred_at,action,outcome,count,server_id,target,detail,seq,hash,chain_head\n");
    auto json_path = dir / "out.json";
    ASSERT_TRUE(run(json_path.string(), "json"));
    auto doc = nlohmann::json::parse(read_file(json_path));
    EXPECT_EQ(doc["entries"], nlohmann::json::array());
    EXPECT_EQ(doc["chain_head"]["seq"], 0);
    EXPECT_EQ(doc["chain_head"]["hash"], std::string(64, '0'));
}

TEST_F(AuditExport, CsvCellsAreQuotedAndDefused) {
    put(Clock::now() - 2h, AuditAction::kServerSave, "=cmd|' /C calc'!A0");
    put(Clock::now() - 1h, AuditAction::kFileUpload, "say \"hi\"", AuditOutcome::ok, "-rf");
    auto path = dir / "out.csv";
    auto result = run(path.string(), "csv");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->written, 2u);
    const std::string text = read_file(path);
    auto head = audit_log::chain::state(db)->head;
    EXPECT_NE(text.find(",\"'-rf\",\"say \"\"hi\"\"\",\"2\","), std::string::npos) << text;
    EXPECT_NE(text.find("\"'=cmd|' /C calc'!A0\""), std::string::npos);
    EXPECT_NE(text.find(fmt::format("\"{}:{}\"\n", head.seq, head.hash)), std::string::npos);
    EXPECT_NE(text.find("\"ok\",\"1\",\"\",\"\","), std::string::npos) << "no server or target";
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(AuditExport, JsonRowsRecomputeOutsideTheProgram) {
    for (int i = 0; i < 12; ++i) {
        audit_log::AuditEvent ev(AuditAction::kRemoteRun);
        ev.occurred_at = Clock::now() - std::chrono::minutes(60 - i);
        ev.server_id = "srv-" + std::to_string(i % 3);
        ev.target = "/srv/ü/\"quoted\"\tpath " + std::to_string(i);
        if (i % 2) ev.detail = "détail \\ " + std::to_string(i);
        ASSERT_TRUE(audit_log::store::store_row(db, audit_log::sanitize(ev)));
    }
    // Retention folded the oldest rows away: the remaining rows still recompute.
    ASSERT_TRUE(audit_log::chain::delete_rows(db, "seq <= 2", {}));
    ASSERT_TRUE(audit_log::chain::compact_to(db));
    auto path = dir / "chain.json";
    ASSERT_TRUE(run(path.string(), "json"));
    auto r = run_process({"/usr/bin/python3", KLV_RECOMPUTE_SCRIPT, path.string(),
                          (dir / std::string(database::kFileName)).string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok 10\n");
}

TEST_F(AuditExport, FileIsPrivateAndSecretsAreMasked) {
    redaction::register_secret("hunter2-secret");
    put(Clock::now() - 1h, AuditAction::kServerSave, "pw hunter2-secret");
    exec("UPDATE audit_log SET detail = 'stored hunter2-secret', scrubbed = 1");
    auto path = dir / "out.json";
    write_file(path, "old", 0644);
    ASSERT_TRUE(run(path.string(), "json"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path).find("hunter2-secret"), std::string::npos);
    redaction::testing::reset();
}

TEST_F(AuditExport, RefusalsWriteNothing) {
    struct Case {
        std::string path;
        std::string format;
        const char* field;
        const char* message;
    };
    const auto base = dir.path().string();
    const Case cases[] = {
        {base + "/a.csv", "CSV", "format", "export format must be csv or json"},
        {base + "/a.json", "csv", "path", "file must use one of these extensions: .csv"},
        {"relative.csv", "csv", "path", "file path must be absolute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = run(c.path, c.format);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().context().at("field"), c.field);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(std::filesystem::exists(c.path));
    }
    EXPECT_TRUE(run(base + "/upper.CSV", "csv"));
}

TEST_F(AuditExport, LinksAndFifosAreRefused) {
    auto target = dir / "real.csv";
    write_file(target, "keep");
    auto link = dir / "link.csv";
    std::filesystem::create_symlink(target, link);
    auto fifo = dir / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& p : {link, fifo}) {
        SCOPED_TRACE(p.string());
        EXPECT_FALSE(run(p.string(), "csv"));
        // The private write refuses them too, should they appear after the path check.
        EXPECT_FALSE(audit_log::export_file::write_private_file(p, "x"));
    }
    EXPECT_EQ(read_file(target), "keep");
    auto direct = audit_log::export_file::write_private_file(fifo, "x");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "export target is not a regular file");
}

// An export that cannot be written whole leaves an older export at the path as it was, and no
// partial file beside it.
TEST_F(AuditExport, AFullDiskKeepsTheOlderExport) {
    SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    put_many(2000);
    const auto path = disk.path() / "audit.csv";
    write_file(path, "older export\n", 0600);
    disk.fill(16384);
    auto r = run(path.string(), "csv");
    ASSERT_FALSE(r);
    // Said as a full disk, not as an internal error.
    EXPECT_EQ(r.error().code(), "storage.full");
    EXPECT_TRUE(r.error().message().starts_with("The disk is full (")) << r.error().message();
    const std::string kept = read_file(path);
    EXPECT_TRUE(kept == "older export\n") << kept.size() << " bytes";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(disk.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"audit.csv", "filler"}));
}

TEST_F(AuditExport, FiftyThousandNewestRowsAreWritten) {
    exec("BEGIN");
    auto ins = db.prepare(
        "INSERT INTO audit_log (id, occurred_at, action, outcome) VALUES (?1, ?2, 'server.save', "
        "'ok')");
    auto t0 = Clock::now() - 1h;
    for (int i = 0; i < 50001; ++i) {
        ASSERT_TRUE(ins->reset());
        ASSERT_TRUE(ins->bind(1, "id" + std::to_string(i)));
        ASSERT_TRUE(ins->bind(2, audit_log::format_time(t0 + std::chrono::milliseconds(i))));
        ASSERT_TRUE(ins->run());
    }
    exec("COMMIT");
    auto r = run((dir / "big.csv").string(), "csv");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->written, 50000u);
    EXPECT_EQ(r->total, 50001u);
    EXPECT_TRUE(r->truncated);
    const std::string text = read_file(dir / "big.csv");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50001);
}

}  // namespace
}  // namespace klv::test
