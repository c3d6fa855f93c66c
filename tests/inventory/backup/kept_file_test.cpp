// A backup file written by an earlier build and kept beside this test (data/kept_workspace.*,
// with the document text it sealed): it still opens with its passphrase, the document reads back
// to the same record and writes back to the same bytes, and its workspace restored into an empty
// store exports again into a file that reads back to that same workspace. The kept workspace has
// texts that need escaping (quotes, backslashes, control characters, tabs and line ends) and
// texts beyond ASCII, links with overrides, a route, a jump host, a tunnel with its policy, alert
// rules with and without a server, a certificate check, runbooks with and without step rules and
// a changed setting.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "inventory/backup/file_format.hpp"
#include "inventory/backup/restore.hpp"
#include "inventory/backup/snapshot.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace vc = vault_crypto;
using workspace_backup::WorkspaceBackup;

const std::filesystem::path kData = std::filesystem::path(KLV_BACKUP_DATA);
constexpr std::string_view kPass = "kept file passphrase";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string document_text(const WorkspaceBackup& d) {
    const auto text = workspace_backup::write_document(d);
    return std::string(text.data(), text.size());
}

// The times a restore sets anew rather than takes from the document, and the order of the lists
// that follow those times.
WorkspaceBackup without_restore_times(WorkspaceBackup d) {
    const auto clear = [](auto& rows) {
        for (auto& row : rows) {
            if constexpr (requires { row.created_at; }) row.created_at.clear();
            if constexpr (requires { row.updated_at; }) row.updated_at.clear();
        }
        if constexpr (requires { rows.front().id; })
            std::sort(rows.begin(), rows.end(),
                      [](const auto& a, const auto& b) { return a.id < b.id; });
    };
    d.created_at.clear();
    clear(d.servers);
    clear(d.runbooks);
    clear(d.snippets);
    clear(d.alert_rules);
    clear(d.tunnels);
    clear(d.tunnel_policies);
    clear(d.identities);
    clear(d.group_defaults);
    return d;
}

class KeptFile : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("HOME", home_.path().string()); }
    TempDir home_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(KeptFile, OpensReadsAndWritesBackTheSameDocument) {
    unsigned container = 0;
    auto read =
        workspace_backup::decode_encrypted(kData / "kept_workspace.klvbackup", kPass, &container);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(container, 3u);
    const std::string kept = slurp(kData / "kept_workspace.json");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(document_text(*read), kept);
    auto again = workspace_backup::read_document(
        vc::ByteView(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *read);
    // The kept workspace holds one of everything the document carries.
    EXPECT_EQ(read->version, 2u);
    EXPECT_EQ(read->servers.size(), 4u);
    EXPECT_EQ(read->runbooks.size(), 2u);
    EXPECT_EQ(read->snippets.size(), 2u);
    EXPECT_EQ(read->jump_hosts.size(), 1u);
    EXPECT_EQ(read->routes.size(), 1u);
    EXPECT_EQ(read->alert_rules.size(), 2u);
    EXPECT_EQ(read->tunnels.size(), 1u);
    EXPECT_EQ(read->tunnel_policies.size(), 1u);
    EXPECT_EQ(read->identities.size(), 2u);
    EXPECT_EQ(read->group_defaults.size(), 1u);
    ASSERT_TRUE(read->server_links);
    EXPECT_EQ(read->server_links->size(), 1u);
    EXPECT_EQ(read->tls_checks.size(), 1u);
    EXPECT_EQ(read->settings.terminal_font_size, 15u);
}

TEST_F(KeptFile, RestoredWorkspaceExportsIntoAFileThatReadsBackTheSame) {
    auto kept = workspace_backup::decode_encrypted(kData / "kept_workspace.klvbackup", kPass);
    ASSERT_TRUE(kept) << kept.error().message();
    std::filesystem::create_directories(home_ / "data");
    auto db = database::open(home_ / "data");
    ASSERT_TRUE(db) << db.error().display();
    auto report = workspace_backup::restore(*db, *kept);
    ASSERT_TRUE(report) << report.error().text();

    auto taken = workspace_backup::snapshot(*db);
    ASSERT_TRUE(taken) << taken.error().display();
    // A tunnel new to the store comes back stopped, and so does not start by itself either.
    auto expected = without_restore_times(*kept);
    for (auto& policy : expected.tunnel_policies)
        policy.autostart = false;
    // A server of a folder with defaults that had no link of its own gets one keeping its own
    // values against those defaults: the same effective login, so only the kept links count.
    auto restored = without_restore_times(*taken);
    ASSERT_TRUE(restored.server_links && expected.server_links);
    std::erase_if(*restored.server_links, [&](const auto& link) {
        return std::none_of(expected.server_links->begin(), expected.server_links->end(),
                            [&](const auto& kept) { return kept.server_id == link.server_id; });
    });
    EXPECT_EQ(document_text(restored), document_text(expected));

    const auto path = home_ / "again.klvbackup";
    ASSERT_TRUE(taken->write_encrypted(path, kPass));
    auto read = workspace_backup::decode_encrypted(path, kPass);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, *taken);
    EXPECT_EQ(document_text(*read), document_text(*taken));
}

}  // namespace
}  // namespace klv::test
