// The version list a shared runbook carries: what a change records, the two bounds, the views,
// restores, and a seeded random walk held to the list's invariants.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runbooks/versions.hpp"
#include "team/shared/versions.hpp"

namespace klv::test {
namespace {

using team_shared::RunbookData;
using team_shared::RunbookVersionData;

std::string yaml(const std::string& name, const std::string& command,
                 const std::string& description = "") {
    std::string text = "name: " + name + "\n";
    if (!description.empty()) text += "description: " + description + "\n";
    return text + "steps: [{name: a, command: '" + command + "'}]\n";
}

// A YAML text of exactly `size` bytes that still reads as a runbook.
std::string yaml_of_size(std::size_t size, char fill) {
    std::string text = yaml("big", "true") + "# ";
    if (text.size() + 1 < size) text += std::string(size - text.size() - 1, fill);
    text += "\n";
    return text;
}

std::vector<std::uint32_t> numbers(const std::vector<RunbookVersionData>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& v : list)
        out.push_back(v.number);
    return out;
}

std::size_t held_yaml(const RunbookData& d) {
    std::size_t total = 0;
    for (const auto& v : d.versions)
        if (v.content_yaml) total += v.content_yaml->size();
    return total;
}

RunbookData publish(std::optional<RunbookData> current, const std::string& text,
                    const std::string& description = "") {
    auto next =
        team_shared::with_new_version(std::move(current), "rb", description, text,
                                      "ops@example.com", "2026-12-28T10:00:00+00:00", std::nullopt);
    EXPECT_TRUE(next);
    return next ? *next : RunbookData{};
}

TEST(SharedVersions, AnEmptyListIsOneImplicitVersion) {
    const RunbookData d{"rb", "", yaml("rb", "true"), {}};
    const auto list = team_shared::version_list(d);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].number, 1u);
    EXPECT_EQ(list[0].author, "");
    EXPECT_EQ(list[0].created_at, "");
    EXPECT_FALSE(list[0].plan_hash.empty());
    EXPECT_EQ(list[0].plan_hash, runbook_versions::plan_hash_of(d.content_yaml));
    EXPECT_FALSE(list[0].content_yaml);
    const auto views = team_shared::version_views(d);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].content_yaml, d.content_yaml);
}

TEST(SharedVersions, WhatAChangeRecords) {
    const auto first = yaml("rb", "true");
    auto d = publish(std::nullopt, first);
    ASSERT_EQ(numbers(d.versions), (std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(d.versions[0].content_yaml) << "the current version holds no YAML of its own";
    EXPECT_EQ(d.versions[0].author, "ops@example.com");

    EXPECT_FALSE(team_shared::with_new_version(d, "rb", "", first, "x", "t", std::nullopt))
        << "an unchanged publish records nothing";

    auto described = publish(d, first, "now described");
    ASSERT_EQ(numbers(described.versions), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(described.versions[1].plan_hash, described.versions[0].plan_hash);
    EXPECT_EQ(described.versions[0].content_yaml, first);

    // The first change of an item stored without versions keeps the implicit one, now with the
    // text it had.
    const RunbookData bare{"rb", "", first, {}};
    auto changed = publish(bare, yaml("rb", "false"));
    ASSERT_EQ(numbers(changed.versions), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(changed.versions[0].content_yaml, first);
    EXPECT_EQ(changed.versions[0].author, "");
    EXPECT_NE(changed.versions[1].plan_hash, changed.versions[0].plan_hash);
}

TEST(SharedVersions, TheListKeepsTheNewest200AndNeverRenumbers) {
    std::optional<RunbookData> d;
    for (int i = 1; i <= 201; ++i)
        d = publish(std::move(d), yaml("rb", "echo " + std::to_string(i)));
    ASSERT_EQ(d->versions.size(), 200u);
    EXPECT_EQ(d->versions.front().number, 2u);
    EXPECT_EQ(d->versions.back().number, 201u);
    d = publish(std::move(d), yaml("rb", "echo next"));
    EXPECT_EQ(d->versions.front().number, 3u);
    EXPECT_EQ(d->versions.back().number, 202u);
}

TEST(SharedVersions, OlderYamlStaysWithinItsBudget) {
    struct Case {
        const char* what;
        std::size_t current_size;
        std::size_t older_size;
        int olders;
        std::size_t expect_kept;  // entries, newest older ones, that keep their YAML
    };
    const std::vector<Case> cases = {
        {"a current YAML of 196,608 bytes leaves no room", 0x30000, 1000, 3, 0},
        {"500 bytes of room keep one of 500", 0x30000 - 500, 500, 3, 1},
        {"a current YAML of 98,305 bytes leaves 98,303", 0x18001, 49152, 3, 1},
        {"small texts fill the 98,304 cap exactly", 200, 24576, 6, 4},
        {"one byte over the cap drops one more", 200, 24577, 6, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RunbookData> d;
        for (int i = 0; i < c.olders; ++i)
            d = publish(std::move(d), yaml_of_size(c.older_size, static_cast<char>('a' + i)));
        d = publish(std::move(d), yaml_of_size(c.current_size, 'z'));
        ASSERT_EQ(d->versions.size(), static_cast<std::size_t>(c.olders + 1));
        std::size_t kept = 0;
        for (std::size_t i = 0; i + 1 < d->versions.size(); ++i) {
            if (d->versions[i].content_yaml) {
                ++kept;
                // The oldest lose theirs first: every keeper is newer than every dropped one.
                for (std::size_t j = i + 1; j + 1 < d->versions.size(); ++j)
                    EXPECT_TRUE(d->versions[j].content_yaml) << "entry " << j;
            }
        }
        EXPECT_EQ(kept, c.expect_kept);
        EXPECT_EQ(d->versions.size(), static_cast<std::size_t>(c.olders + 1))
            << "entries without YAML stay listed";
    }
}

TEST(SharedVersions, ViewsAreNewestFirstWithTheCurrentYaml) {
    auto d = publish(std::nullopt, yaml("rb", "one"));
    d = publish(d, yaml("rb", "two"));
    d = publish(d, yaml("rb", "three"));
    const auto views = team_shared::version_views(d);
    ASSERT_EQ(numbers(views), (std::vector<std::uint32_t>{3, 2, 1}));
    EXPECT_EQ(views[0].content_yaml, yaml("rb", "three"));
    EXPECT_EQ(views[1].content_yaml, yaml("rb", "two"));
    EXPECT_EQ(views[2].content_yaml, yaml("rb", "one"));
    EXPECT_FALSE(d.versions.back().content_yaml) << "the stored list is unchanged";
}

TEST(SharedVersions, Restores) {
    const auto one = yaml("rb", "one");
    auto d = publish(std::nullopt, one);
    d = publish(d, yaml("rb", "two"));
    // A version whose text was dropped: a current YAML over the ceiling drops every older text.
    auto dropped = publish(d, yaml_of_size(0x30000, 'x'));

    struct Case {
        const char* what;
        RunbookData data;
        std::uint32_t number;
        const char* error;  // nullptr: restored
    };
    const RunbookData renamed{"other name", "", yaml("rb", "two"), d.versions};
    const std::vector<Case> cases = {
        {"a number not in the list", d, 9, "that version does not exist"},
        {"the current one, same name", d, 2, "that version is already the current one"},
        {"the current one under another name", renamed, 2, nullptr},
        {"a text dropped under the budget", dropped, 1,
         "this runbook no longer keeps that version's YAML"},
        {"the implicit version of a bare item", RunbookData{"rb", "", one, {}}, 1,
         "that version is already the current one"},
        {"an older version", d, 1, nullptr},
        {"a text that does not read",
         RunbookData{"rb", "", "x", {{1, "", "", "", "steps: [", {}}, {2, "", "", "", {}, {}}}}, 1,
         "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto restored = team_shared::restore_version(c.data, c.number, "w@example.com", "t");
        if (!c.error) {
            ASSERT_TRUE(restored) << restored.error().display();
            EXPECT_EQ(restored->versions.back().restored_from, c.number);
            EXPECT_EQ(restored->versions.back().number, c.data.versions.back().number + 1);
            EXPECT_EQ(restored->name, "rb") << "the name comes from the restored YAML";
            continue;
        }
        ASSERT_FALSE(restored);
        if (std::string(c.error) != "?")
            EXPECT_EQ(restored.error().message(), c.error);
        else
            EXPECT_FALSE(restored.error().message().empty());
    }
    ASSERT_TRUE(dropped.versions.size() == 3 && !dropped.versions[0].content_yaml)
        << "the dropped entry stays listed";

    // Restoring twice: each records its own version naming the one restored.
    auto again = *team_shared::restore_version(d, 1, "a", "t");
    again = publish(again, yaml("rb", "four"));
    again = *team_shared::restore_version(again, 1, "a", "t");
    ASSERT_EQ(numbers(again.versions), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(again.versions[2].restored_from, 1u);
    EXPECT_EQ(again.versions[4].restored_from, 1u);
    EXPECT_EQ(again.content_yaml, one);
}

// Any sequence of publishes and restores keeps the list's promises.
TEST(SharedVersions, RandomHistoriesKeepTheInvariants) {
    std::mt19937 rng(20261228);
    std::optional<RunbookData> d;
    std::uint32_t last = 0;
    for (int step = 0; step < 2000; ++step) {
        const auto pick = rng() % 10;
        if (d && pick == 0) {
            const auto views = team_shared::version_views(*d);
            const auto n = views[rng() % views.size()].number;
            auto restored = team_shared::restore_version(*d, n, "r", "t");
            if (restored) d = std::move(*restored);
        } else {
            const std::size_t size = pick < 3 ? 20000 + rng() % 60000 : 60 + rng() % 400;
            d = publish(std::move(d), yaml_of_size(size, static_cast<char>('a' + step % 26)));
        }
        ASSERT_TRUE(d);
        const auto& list = d->versions;
        ASSERT_FALSE(list.empty());
        ASSERT_LE(list.size(), team_shared::kMaxVersions);
        EXPECT_FALSE(list.back().content_yaml) << "step " << step;
        for (std::size_t i = 1; i < list.size(); ++i)
            ASSERT_EQ(list[i].number, list[i - 1].number + 1) << "step " << step;
        ASSERT_GE(list.back().number, last);
        last = list.back().number;
        const std::size_t cur = d->content_yaml.size();
        const std::size_t budget =
            std::min(cur >= team_shared::kYamlCeiling ? 0 : team_shared::kYamlCeiling - cur,
                     team_shared::kOlderYamlCap);
        ASSERT_LE(held_yaml(*d), budget) << "step " << step;
    }
    EXPECT_GT(last, 200u);
}

}  // namespace
}  // namespace klv::test
