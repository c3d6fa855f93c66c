#include "store/domain_error/domain_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "app/startup_report/startup_report.hpp"
#include "store/redaction/redaction.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

const std::string M(redaction::kMask);

class DomainErrors : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override {
        redaction::testing::reset();
        startup_report::testing::close_log();
    }
};

TEST_F(DomainErrors, Constructors) {
    struct Case {
        DomainError e;
        std::string code, message;
        DomainError::Context context;
        bool retryable;
    } cases[] = {
        {DomainError::validation("port", "port must be 1-65535"),
         "validation.invalid_value",
         "port must be 1-65535",
         {{"field", "port"}},
         false},
        {DomainError::policy("allow_ai", "AI is off"),
         "policy.denied",
         "AI is off",
         {{"policy", "allow_ai"}},
         false},
        {DomainError::remote("ssh exited 255"),
         "remote.operation_failed",
         "ssh exited 255",
         {},
         true},
        {DomainError::sync("sync.conflict", "item changed", false, {{"item", "i1"}}),
         "sync.conflict",
         "item changed",
         {{"item", "i1"}},
         false},
        {DomainError::sync("sync.offline", "offline", false, {}),
         "sync.offline",
         "offline",
         {},
         true},
        {DomainError::sync("connect.peer_gone", "gone", true, {}),
         "connect.peer_gone",
         "gone",
         {},
         true},
        {DomainError::account("account.expired", "session expired"),
         "account.expired",
         "session expired",
         {},
         false},
        {DomainError::account_required(""),
         "account.required",
         "Sign in to Kelvantrim to continue.",
         {},
         true},
        {DomainError::account_required("sync_now"),
         "account.required",
         "Sign in to Kelvantrim to continue.",
         {{"command", "sync_now"}},
         true},
        {DomainError::app_locked(""),
         "app.locked",
         "Kelvantrim is locked. Unlock the workspace to continue.",
         {},
         true},
        {DomainError::app_locked("server_save"),
         "app.locked",
         "Kelvantrim is locked. Unlock the workspace to continue.",
         {{"command", "server_save"}},
         true},
    };
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_EQ(c.e.message(), c.message) << c.code;
        EXPECT_EQ(c.e.context(), c.context) << c.code;
        EXPECT_EQ(c.e.retryable(), c.retryable) << c.code;
        EXPECT_TRUE(std::regex_match(c.e.correlation_id(), uuid));
    }
}

TEST_F(DomainErrors, CallerMessagesAreRedactedIdentifiersAreNot) {
    redaction::register_vault_secret("server::s1", "correct-horse");
    auto v = DomainError::validation("correct-horse-field", "bad value correct-horse");
    EXPECT_EQ(v.message(), "bad value " + M);
    EXPECT_EQ(v.context().at("field"), "correct-horse-field");  // identifiers are stored unchanged
    EXPECT_EQ(DomainError::remote("x correct-horse").message(), "x " + M);
    EXPECT_EQ(DomainError::sync("sync.failed", "correct-horse", false, {}).message(), M);
    EXPECT_EQ(DomainError::account("account.x", "correct-horse!").message(), M + "!");
}

TEST_F(DomainErrors, EveryErrorGetsAFreshCorrelationId) {
    EXPECT_NE(DomainError::remote("same").correlation_id(),
              DomainError::remote("same").correlation_id());
    EXPECT_NE(DomainError::app_locked("").correlation_id(),
              DomainError::app_locked("").correlation_id());
}

TEST_F(DomainErrors, JsonHasExactlyFiveMembersInOrder) {
    auto e = DomainError::validation("name", "required");
    EXPECT_EQ(
        e.to_json_text(),
        R"({"code":"validation.invalid_value","context":{"field":"name"},"correlation_id":")" +
            e.correlation_id() + R"(","message":"required","retryable":false})");
    auto locked = DomainError::app_locked("");
    EXPECT_EQ(
        locked.to_json_text(),
        R"({"code":"app.locked","context":{},"correlation_id":")" + locked.correlation_id() +
            R"(","message":"Kelvantrim is locked. Unlock the workspace to continue.","retryable":true})");
    auto ctx =
        DomainError::sync("sync.x", "m", false, {{"zeta", "1"}, {"alpha", "2"}, {"Beta", "3"}});
    EXPECT_EQ(ctx.to_json()["context"].dump(),
              R"({"Beta":"3","alpha":"2","zeta":"1"})");  // byte order
}

TEST_F(DomainErrors, InternalLogsItsRedactedCauseChainUnderTheId) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_STATE_HOME", std::nullopt);
    startup_report::init();
    redaction::register_secret("s3cr3t-pw");

    Error cause = Error("authentication failed for s3cr3t-pw", "sqlite", 11)
                      .context("could not open the store");
    ::testing::internal::CaptureStderr();
    DomainError e = DomainError::internal(cause);
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(e.code(), "internal.unexpected");
    EXPECT_EQ(e.message(), "An unexpected internal error occurred.");
    EXPECT_TRUE(e.context().empty());
    EXPECT_FALSE(e.retryable());
    const std::string line = "internal backend error [" + e.correlation_id() +
                             "]: could not open the store: authentication failed for " + M;
    EXPECT_EQ(err, line + "\n");
    std::string log = test::read_file(*startup_report::log_path());
    EXPECT_NE(log.find(" ERROR " + line + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos);

    DomainError from_text = DomainError::internal(std::string_view("plain text cause"));
    DomainError from_exception = DomainError::internal(std::runtime_error("thrown cause"));
    log = test::read_file(*startup_report::log_path());
    EXPECT_NE(log.find("[" + from_text.correlation_id() + "]: plain text cause"),
              std::string::npos);
    EXPECT_NE(log.find("[" + from_exception.correlation_id() + "]: thrown cause"),
              std::string::npos);
}

// A write that fails for want of space says so, whatever reported it: SQLite's SQLITE_FULL (as an
// error or only as its text) names the disk holding the workspace, a file's ENOSPC what it was
// writing. The detail still reaches the log under the correlation id, and trying again is offered.
TEST_F(DomainErrors, AFullDiskSaysSoWhereverItCameFrom) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_STATE_HOME", std::nullopt);
    startup_report::init();
    const std::string workspace = (home / ".local/share/app.kelvantrim.desktop").string();
    test::SmallTmpfs disk(home / "disk", 1 << 20);

    // A real database that runs out of room: on a full tmpfs, or held to its pages.
    const auto db_path = (disk.mounted() ? disk.path() : home.path()) / "w.db";
    auto db = sqlite::Connection::open(db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (b BLOB)"));
    if (disk.mounted()) {
        disk.fill();
    } else {
        ASSERT_TRUE(db->exec("PRAGMA max_page_count = 3"));
    }
    Status full = db->exec("INSERT INTO t SELECT randomblob(1 << 20)");
    ASSERT_FALSE(full);
    const Error sqlite_full = full.error().context("saving the server");

    // A real file write on the full disk, when there is one.
    std::optional<Error> file_full;
    if (disk.mounted()) {
        const auto cast = disk.path() / "rec.cast";
        const int fd = ::open(cast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(1 << 16, 'x');
        ssize_t n = 0;
        while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {
        }
        const int code = errno;
        ::close(fd);
        ASSERT_EQ(code, ENOSPC);
        file_full = Error::from_errno("writing " + cast.string(), code).context("recording");
    }

    const std::string at_workspace = "The disk holding the workspace (" + workspace +
                                     ") is full, so this could not be saved. Free some space on "
                                     "it, then try again.";
    struct Case {
        const char* name;
        std::optional<DomainError> error;
        std::string message;
    } cases[] = {
        {"sqlite error", DomainError::internal(sqlite_full), at_workspace},
        {"sqlite text", DomainError::internal(std::string_view(sqlite_full.display())),
         at_workspace},
        {"file write",
         file_full ? std::optional<DomainError>(DomainError::internal(*file_full)) : std::nullopt,
         "The disk is full (writing " + (disk.path() / "rec.cast").string() +
             "). Free some space on it, then try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) continue;  // no tmpfs without root
        EXPECT_EQ(c.error->code(), "storage.full");
        EXPECT_EQ(c.error->message(), c.message);
        EXPECT_TRUE(c.error->retryable());
    }
    const std::string log = test::read_file(*startup_report::log_path());
    EXPECT_NE(log.find("disk full [" + cases[0].error->correlation_id() +
                       "]: saving the server: database or disk is full"),
              std::string::npos)
        << log;
    // Other database failures stay internal.
    EXPECT_EQ(DomainError::internal(Error("database is locked", "sqlite", 5)).code(),
              "internal.unexpected");
}

}  // namespace
}  // namespace klv
