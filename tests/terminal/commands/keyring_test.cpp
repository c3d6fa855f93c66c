// A password login whose password lives in the real Secret Service (gnome-keyring on a private
// bus), opened through pty_spawn with recording on: the password is typed once, and it reaches
// neither the page's frames, nor the recording, nor the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/settings/settings_store.hpp"
#include "support/scoped_log.hpp"
#include "terminal_world.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class TerminalKeyring : public TerminalCommands {
  protected:
    void record_every_terminal() {
        auto db = state->db.lock();
        AppSettings settings;
        if (auto loaded = database::load_settings(*db)) settings = *loaded;
        settings.session_recording_enabled = true;
        ASSERT_TRUE(database::save_settings(*db, settings));
    }
    ScopedLog log;
};

TEST_F(TerminalKeyring, AStoredPasswordIsTypedOnceAndKeptOutOfFramesRecordingAndLog) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    const std::string password = "Kv-9$Secret&Keyring";
    Sshd accounts({.test_account_password = password});
    trust(accounts);
    add_server("pw", accounts.port(), false, false, "klvtest");
    ASSERT_NO_FATAL_FAILURE(record_every_terminal());
    ASSERT_TRUE(vault::platform::set_secret("server::pw", password));
    // The entry is in the Secret Service itself, not in a stand-in.
    const auto listed = SecretServiceEnvironment::peer().secret_tool(
        {"search", "--all", "service", "com.kelvantrim.desktop"});
    ASSERT_NE(listed.out.find("server::pw"), std::string::npos) << listed.out << listed.err;

    auto page = open("term-1", "chan-1", {{"serverId", "pw"}});
    ASSERT_TRUE(page);
    ASSERT_TRUE(recordings->recording_id("term-1"));
    // The account's shell (sh) shows its prompt once the login went through.
    ASSERT_TRUE(wait_shown(*page, "$ ")) << shown(page->frames()) << accounts.log();
    ASSERT_TRUE(type("term-1", "echo in-as-$(id -un)\n").ok);
    ASSERT_TRUE(wait_shown(*page, "in-as-klvtest")) << shown(page->frames());
    ASSERT_TRUE(type("term-1", "exit\n").ok);
    ASSERT_TRUE(wait_exit(*page));
    EXPECT_FALSE(recordings->is_attached("term-1"));

    const auto sshd_log = accounts.log();
    EXPECT_EQ(count_of(sshd_log, "Accepted password for klvtest"), 1u) << sshd_log;
    EXPECT_EQ(count_of(sshd_log, "Failed password"), 0u) << sshd_log;
    const std::string screen = shown(page->frames());
    EXPECT_EQ(count_of(screen, "password: "), 1u) << screen;

    std::string every_frame;
    for (const auto& [kind, body] : page->frames())
        every_frame += body;
    EXPECT_EQ(every_frame.find(password), std::string::npos) << every_frame;

    std::vector<fs::path> casts;
    for (const auto& e : fs::directory_iterator(recordings->folder()))
        if (e.path().extension() == ".cast") casts.push_back(e.path());
    ASSERT_EQ(casts.size(), 1u);
    const auto recorded = read_file(casts[0]);
    EXPECT_NE(recorded.find("in-as-klvtest"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find(password), std::string::npos) << recorded;

    const auto logged = log.text();
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(logged.find(password), std::string::npos) << logged;
}

}  // namespace
}  // namespace klv::test
