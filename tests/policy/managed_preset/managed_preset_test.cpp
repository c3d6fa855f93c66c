// The machine policy file: its settings and the problems it reports, and the files it ignores
// whole (not owned by root, writable by others, larger than 64 KiB, not JSON).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "policy/managed_preset/managed_preset.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

class MachineFile : public ::testing::Test {
  protected:
    std::filesystem::path file(const std::string& text, unsigned mode = 0644, uid_t owner = 0) {
        auto p = dir / "policy.json";
        std::filesystem::remove(p);
        write_file(p, text, mode);
        ::chmod(p.c_str(), mode);
        if (::chown(p.c_str(), owner, 0) != 0) ADD_FAILURE() << "chown";
        return p;
    }
    TempDir dir;
};

TEST_F(MachineFile, SettingsAndProblems) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> protocols;
        std::vector<std::string> problems;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {R"({"allowed_protocols": "SSH, sftp,, rdp2"})",
         V{"ssh", "sftp"},
         {"allowed_protocols: unknown protocol \"rdp2\" ignored"}},
        {R"({"allowed_protocols": []})", V{}, {}},
        {R"({"allowed_protocols": ""})", V{}, {}},
        // A list with a stray non-name keeps its names instead of lifting every restriction.
        {R"({"allowed_protocols": ["ssh", 1]})",
         V{"ssh"},
         {"allowed_protocols must be a list of protocol names"}},
        {R"({"allowed_protocols": [1]})",
         V{},
         {"allowed_protocols must be a list of protocol names"}},
        {R"({"allowed_protocols": 5})",
         std::nullopt,
         {"allowed_protocols must be a list of protocol names"}},
        {R"({"telemetry_enabled": true})",
         std::nullopt,
         {"telemetry_enabled can only be set to false"}},
        {R"({"update_channel": "Beta"})",
         std::nullopt,
         {"update_channel must be \"stable\" or \"beta\""}},
        {R"({"automatic_update_checks": "yes"})",
         std::nullopt,
         {"automatic_update_checks must be true or false"}},
        {R"({"control_plane_url": "http://x"})",
         std::nullopt,
         {"control_plane_url must be an https origin, such as https://account.example.com"}},
        {R"({"color": "red", "allowed_protocols": ["ssh"]})",
         V{"ssh"},
         {"unknown setting \"color\" ignored"}},
        {R"(["ssh"])", std::nullopt, {"the policy must be an object of settings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = file(c.text);
        auto preset = managed_preset::read_file(p);
        EXPECT_EQ(preset.source, p.string());
        EXPECT_EQ(preset.allowed_protocols, c.protocols);
        EXPECT_EQ(preset.problems, c.problems);
    }
    auto full = managed_preset::read_file(file(
        R"({"telemetry_enabled": false, "update_channel": "beta", "automatic_update_checks": false,
            "control_plane_url": " HTTPS://Acct.Example.org/ "})"));
    EXPECT_TRUE(full.problems.empty());
    EXPECT_EQ(full.telemetry_enabled, false);
    EXPECT_EQ(full.update_channel, "beta");
    EXPECT_EQ(full.control_plane_url, "https://acct.example.org");
    EXPECT_EQ(
        full.to_json().dump(),
        R"({"source":")" + (dir / "policy.json").string() +
            R"(","update_channel":"beta","automatic_update_checks":false,"telemetry_enabled":false,"allowed_protocols":null,"control_plane_url":"https://acct.example.org","problems":[]})");
}

TEST_F(MachineFile, UnsafeOrOversizedFilesAreIgnoredWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    const std::string restrict = R"({"allowed_protocols": ["ssh"]})";
    const std::string unsafe = "ignored: it must be a file owned by root and writable only by root";
    struct Case {
        unsigned mode;
        uid_t owner;
        const char* problem;
    };
    for (Case c : {Case{0664, 0, unsafe.c_str()}, Case{0646, 0, unsafe.c_str()},
                   Case{0644, 1, unsafe.c_str()}}) {
        auto preset = managed_preset::read_file(file(restrict, c.mode, c.owner));
        EXPECT_FALSE(preset.allowed_protocols);
        EXPECT_EQ(preset.problems, std::vector<std::string>{c.problem});
    }
    std::string exact = restrict;
    exact.append(65536 - exact.size(), ' ');
    EXPECT_EQ(managed_preset::read_file(file(exact)).allowed_protocols,
              std::vector<std::string>{"ssh"});
    auto big = managed_preset::read_file(file(exact + " "));
    EXPECT_EQ(big.problems, std::vector<std::string>{"ignored: it is larger than 64 KiB"});
    // Text the JSON reader refuses, however it refuses it, is a problem of the file: a number
    // that no double holds must not end the start of every user's application.
    for (const char* text : {"{", R"({"x": 1e400})", R"({"update_channel": -1e400})", "[1E999]"}) {
        SCOPED_TRACE(text);
        auto broken = managed_preset::read_file(file(text));
        EXPECT_EQ(broken.source, (dir / "policy.json").string());
        EXPECT_FALSE(broken.update_channel);
        ASSERT_EQ(broken.problems.size(), 1u);
        EXPECT_TRUE(broken.problems[0].starts_with("not valid JSON: ")) << broken.problems[0];
    }
    auto missing = managed_preset::read_file(dir / "absent.json");
    EXPECT_FALSE(missing.source);
    EXPECT_TRUE(missing.problems.empty());
}

}  // namespace
}  // namespace klv::test
