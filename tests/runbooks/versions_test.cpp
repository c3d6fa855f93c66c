// Runbook versions and pinned previews on one real database file: when a version is written and
// with which number, author and hash; the lookups schedules use; the first versions an older
// database gets when it is upgraded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "support/temp_dir.hpp"

namespace klv::runbook_versions {
namespace {

constexpr std::string_view kYaml = "name: Disk\nsteps: [{name: usage, command: 'df -h'}]\n";

std::optional<std::string> g_signed_in;
std::optional<std::string> test_author(database::Connection&) {
    return g_signed_in;
}

class Versions : public ::testing::Test {
  protected:
    void SetUp() override {
        set_author_source(&test_author);
        g_signed_in.reset();
        auto opened = database::open(dir_.path(), {.runbook_versions = migrate});
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = std::move(*opened);
    }
    void TearDown() override { set_author_source(nullptr); }

    std::string save(std::string_view name, std::string_view description, std::string_view yaml,
                     std::optional<std::string> id = {}, VersionSource source = VersionSource::save,
                     std::optional<std::uint32_t> restored = {}) {
        auto saved =
            database::save_runbook_from(db_, name, description, yaml, id, source, restored);
        EXPECT_TRUE(saved) << saved.error().display();
        return saved.value_or("");
    }

    std::vector<RunbookVersion> all(std::string_view runbook_id) {
        std::vector<RunbookVersion> out;
        auto q =
            db_.prepare("SELECT * FROM runbook_versions WHERE runbook_id = ?1 ORDER BY number");
        EXPECT_TRUE(q);
        EXPECT_TRUE(q->bind(1, runbook_id));
        while (q->step().value_or(false))
            out.push_back(row_to_version(q->row()).value());
        return out;
    }

    test::TempDir dir_;
    database::Connection db_;
};

// The row and its version are one write: when the version cannot be written, nothing of the row
// remains, whether the save was a new runbook, an edit, or part of the caller's transaction.
TEST_F(Versions, ARowWhoseVersionFailsIsNotKept) {
    const std::string kept = save("Disk", "first", kYaml);
    const std::string edited = "name: Disk\nsteps: [{name: usage, command: 'df -i'}]\n";
    ASSERT_TRUE(
        db_.exec("CREATE TEMP TRIGGER no_versions BEFORE INSERT ON runbook_versions "
                 "BEGIN SELECT RAISE(ABORT, 'no room for the version'); END;"));
    const auto state = [&] {
        auto q = db_.prepare(
            "SELECT group_concat(id || '=' || description || '=' || content_yaml, '|') "
            "FROM runbooks WHERE builtin = 0");
        EXPECT_TRUE(q && q->step().value_or(false));
        return q->row().optional_text_at(0, "rows").value_or(std::nullopt).value_or("");
    };
    const std::string before = state();
    struct Case {
        const char* name;
        std::optional<std::string> id;
        bool in_callers_transaction;
    } cases[] = {
        {"new runbook", std::nullopt, false},
        {"edit", kept, false},
        {"edit inside the caller's transaction", kept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.in_callers_transaction) {
            ASSERT_TRUE(db_.exec("BEGIN"));
        }
        auto saved =
            database::save_runbook_from(db_, "Disk", "second", edited, c.id, VersionSource::save);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().display().find("no room for the version"), std::string::npos)
            << saved.error().display();
        EXPECT_EQ(db_.in_transaction(), c.in_callers_transaction);
        if (c.in_callers_transaction) {
            ASSERT_TRUE(db_.exec("COMMIT"));
        }
        EXPECT_EQ(state(), before);
        EXPECT_EQ(all(kept).size(), 1u);
    }
}

TEST_F(Versions, WhenAVersionIsWritten) {
    g_signed_in = "ops@example.com";
    const std::string id = save("Disk", "", kYaml);
    save("Disk", "", kYaml, id);  // identical: nothing
    auto versions = all(id);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].number, 1u);
    EXPECT_EQ(versions[0].source, "save");
    EXPECT_EQ(versions[0].author, "ops@example.com");
    EXPECT_FALSE(versions[0].restored_from);
    auto preview = runbooks::preview_yaml(kYaml, std::nullopt);
    ASSERT_TRUE(preview);
    EXPECT_EQ(versions[0].plan_hash, runbook_schedules::plan_hash(*preview));
    EXPECT_EQ(versions[0].plan_hash.size(), 64u);

    // Only the description changes: a second version, now without an author.
    g_signed_in.reset();
    save("Disk", "shown in the list", kYaml, id);
    versions = all(id);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[1].number, 2u);
    EXPECT_EQ(versions[1].author, "");

    // A text that does not preview still gets a version, with no hash.
    save("Disk", "shown in the list", "name: [\n", id);
    versions = all(id);
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[2].plan_hash, "");

    // Built-in versions never carry an author.
    g_signed_in = "ops@example.com";
    auto builtin = db_.exec(
        "INSERT INTO runbooks VALUES ('b1', 'Built', '', 'name: B\nsteps: []\n', 1, '', '')");
    ASSERT_TRUE(builtin) << builtin.error().display();
    auto v = record(db_, "b1", VersionSource::builtin);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->author, "");
    EXPECT_EQ((*v)->source, "builtin");
}

TEST_F(Versions, RestoreAndNumbering) {
    const std::string id = save("R", "", "name: R\nsteps: []\n");
    for (int i = 2; i <= 7; ++i)
        save("R", "", "name: R" + std::to_string(i) + "\nsteps: []\n", id);
    auto third = all(id)[2];
    save(third.name, third.description, third.content_yaml, id, VersionSource::restore, 3);
    auto versions = all(id);
    ASSERT_EQ(versions.size(), 8u);
    EXPECT_EQ(versions[7].number, 8u);
    EXPECT_EQ(versions[7].source, "restore");
    EXPECT_EQ(versions[7].restored_from, 3u);
    // Restoring what is already newest writes nothing.
    save(third.name, third.description, third.content_yaml, id, VersionSource::restore, 3);
    EXPECT_EQ(all(id).size(), 8u);

    // A lowest number lifts the next one; local history above it wins.
    models::Runbook shared{
        "shared:0123456789abcdef", "S", "", "name: S\nsteps: []\n", false, "", ""};
    auto first =
        insert_if_changed(db_, shared, VersionSource::shared, {}, "org@example.com", 12, "");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->number, 12u);
    EXPECT_EQ((*first)->author, "org@example.com");
    for (int n = 13; n <= 15; ++n) {
        shared.content_yaml = "name: S" + std::to_string(n) + "\nsteps: []\n";
        ASSERT_TRUE(insert_if_changed(db_, shared, VersionSource::shared, {}, "", 12, ""));
    }
    shared.content_yaml = "name: S16\nsteps: []\n";
    auto next = insert_if_changed(db_, shared, VersionSource::shared, {}, "", 12, "");
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->number, 16u);
}

TEST_F(Versions, LookupsForSchedules) {
    const std::string a = save("A", "", "name: A\nsteps: []\n");
    const std::string b = save("B", "", "name: B\nsteps: []\n");
    const auto a1 = all(a)[0];
    const auto b1 = all(b)[0];

    auto got = get(db_, a1.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, a1);
    EXPECT_FALSE(get(db_, "nope").value());

    auto pinned = for_schedule(db_, a, a1.id);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(*pinned, a1);
    for (const std::string& wrong : {b1.id, std::string("missing")}) {
        auto refused = for_schedule(db_, a, wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), kNoSuchVersion);
    }

    // Without a pin: the current version, written first when the row moved on without one.
    auto current = for_schedule(db_, a, std::nullopt);
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, a1);
    ASSERT_TRUE(db_.exec("UPDATE runbooks SET description = 'edited' WHERE id = '" + a + "'"));
    current = ensure_current(db_, a);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->number, 2u);
    EXPECT_EQ(current->source, "save");
    EXPECT_EQ(current->author, "");
    EXPECT_EQ(all(a).size(), 2u);
    auto unknown = ensure_current(db_, "no-such-runbook");
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().display().empty());

    ASSERT_TRUE(delete_for(db_, a));
    EXPECT_TRUE(all(a).empty());
    EXPECT_EQ(all(b).size(), 1u);
}

TEST_F(Versions, PinnedPreviews) {
    const std::string id = save("P", "", "name: P\nsteps: [{name: one, command: 'echo 1'}]\n");
    for (int i = 2; i <= 3; ++i)
        save("P", "", "name: P\nsteps: [{name: s" + std::to_string(i) + ", command: 'true'}]\n",
             id);
    // The runbook moves on after version 3.
    save("P", "", "name: P\nsteps: [{name: later, command: 'true'}]\n", id);
    const auto third = all(id)[2];
    const std::string other = save("O", "", "name: O\nsteps: []\n");
    const auto other1 = all(other)[0];

    auto live = runbooks::preview_pinned(db_, id, std::nullopt, std::nullopt);
    auto saved = runbooks::preview_saved(db_, id, std::nullopt);
    ASSERT_TRUE(live && saved);
    EXPECT_EQ(records::write(*live), records::write(*saved));
    EXPECT_FALSE(live->source_version);
    EXPECT_EQ(live->source_revision, database::get_runbook(db_, id)->updated_at);

    auto pinned = runbooks::preview_pinned(db_, id, third.id, std::nullopt);
    ASSERT_TRUE(pinned) << pinned.error().message();
    ASSERT_EQ(pinned->steps.size(), 1u);
    EXPECT_EQ(pinned->steps[0].name, "s3");
    EXPECT_EQ(pinned->source_revision, "version:" + third.id);
    EXPECT_EQ(pinned->source_version, 3u);

    auto wrong = runbooks::preview_pinned(db_, id, other1.id, std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), kNoSuchVersion);
    EXPECT_EQ(wrong.error().context().at("field"), "runbook_version_id");

    // A pinned text that no longer passes today's checks fails with the preview's error, while
    // the runbook itself previews.
    ASSERT_TRUE(
        db_.exec("UPDATE runbook_versions SET content_yaml = 'name: P\nsteps: 7\n' "
                 "WHERE id = '" +
                 third.id + "'"));
    auto stale = runbooks::preview_pinned(db_, id, third.id, std::nullopt);
    auto direct = runbooks::preview_yaml("name: P\nsteps: 7\n", std::nullopt);
    ASSERT_FALSE(stale);
    ASSERT_FALSE(direct);
    EXPECT_EQ(stale.error().message(), direct.error().message());
    EXPECT_TRUE(runbooks::preview_pinned(db_, id, std::nullopt, std::nullopt));
}

// A database written before versions existed: the upgrade gives each stored runbook its first
// version with its hash, dated by the runbook's updated_at; a built-in with no date gets the
// upgrade's time. Without the runbook engine's body the step still refuses.
TEST(VersionsUpgrade, OldDatabaseHoldingRunbooks) {
    test::TempDir dir;
    {
        auto old = database::open_with_steps(dir.path(), database::steps().first(28));
        ASSERT_TRUE(old) << old.error().display();
        ASSERT_TRUE(old->exec(
            "INSERT INTO runbooks VALUES ('u1', 'Mine', 'd', 'name: Mine\nsteps: [{name: a, "
            "command: uptime}]\n', 0, '2024-05-01T10:00:00+00:00', '2024-06-01T10:00:00+00:00');"
            "INSERT INTO runbooks VALUES ('b1', 'Built', '', 'name: Built\nsteps: [{name: b, "
            "command: id}]\n', 1, '', "
            "'');"));
    }
    auto refused = database::open(dir.path());
    ASSERT_FALSE(refused);

    const std::string before = time::store_now();
    auto opened = database::open(dir.path(), {.runbook_versions = migrate});
    ASSERT_TRUE(opened) << opened.error().display();
    for (const auto& [id, source] : {std::pair{"u1", "save"}, std::pair{"b1", "builtin"}}) {
        SCOPED_TRACE(id);
        auto v = latest(*opened, id);
        ASSERT_TRUE(v && *v);
        EXPECT_EQ((*v)->number, 1u);
        EXPECT_EQ((*v)->source, source);
        EXPECT_EQ((*v)->author, "");
        auto preview = runbooks::preview_yaml((*v)->content_yaml, std::nullopt);
        ASSERT_TRUE(preview);
        EXPECT_EQ((*v)->plan_hash, runbook_schedules::plan_hash(*preview));
    }
    EXPECT_EQ(latest(*opened, "u1")->value().created_at, "2024-06-01T10:00:00+00:00");
    EXPECT_GE(latest(*opened, "b1")->value().created_at, before);
    // Run again, the step writes nothing.
    ASSERT_TRUE(migrate(*opened));
    EXPECT_EQ(opened->query_int64("SELECT COUNT(*) FROM runbook_versions").value_or(-1), 2);
}

}  // namespace
}  // namespace klv::runbook_versions
