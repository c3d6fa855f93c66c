// Installing a public key on the loopback sshd (then signing in with it under strict checks) and
// generating a security-key SSH key with the real ssh-keygen and no authenticator attached. The
// PIN prompt of a real authenticator cannot be reached without one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "os/shell.hpp"
#include "ssh/commands/commands_fixture.hpp"
#include "support/fake_programs.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string keygen(const fs::path& file, const std::string& type, const std::string& comment) {
    const auto r = run_process(
        {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto pub = read_file(file.string() + ".pub");
    while (!pub.empty() && pub.back() == '\n')
        pub.pop_back();
    return pub;
}

int mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<int>(st.st_mode & 07777);
}

std::size_t lines_equal_to(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);)
        if (l == line) ++n;
    return n;
}

class KeySetup : public CommandsWorld {
  protected:
    // A sign-in that trusts only the application's store and offers only `key`.
    int strict_login(const fs::path& key) {
        return run_process(strict_login_argv(sshd, store_file(), key)).exit_code;
    }
    Answer install(const fs::path& key_path) {
        return call("ssh_key_install", {{"serverId", "s1"}, {"publicKeyPath", key_path.string()}});
    }
};

TEST_F(KeySetup, InstalledKeySignsInAndIsAddedOnce) {
    // The account's authorized_keys in the session's home is the file the server reads.
    fs::create_directories(remote_home / ".ssh");
    fs::create_symlink(sshd.dir() / "authorized_keys", remote_home / ".ssh" / "authorized_keys");
    const auto key = home_ / ".ssh" / "id_new";
    const auto line = keygen(key, "ed25519", "ops@laptop");
    ASSERT_NE(strict_login(key), 0) << "the new key must not sign in before it is installed";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto installed = install(key);  // the private key's path: its .pub sibling is read
        ASSERT_TRUE(installed.ok) << installed.value.dump();
        EXPECT_EQ(installed.text, R"({"stdout":"","stderr":"","exit_code":0,"success":true})");
        EXPECT_EQ(lines_equal_to(read_file(sshd.dir() / "authorized_keys"), line), 1u);
    }
    EXPECT_EQ(strict_login(key), 0);
    // A key install grants access, so each one keeps an entry of its own.
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"ssh_key.install", "ok", std::nullopt, 1},
                                     {"ssh_key.install", "ok", std::nullopt, 1}}));
    const std::string target = key_fingerprint(key.string() + ".pub") + " ops@laptop";
    EXPECT_EQ(audit_column("target", "ssh_key.install"),
              (std::vector<std::string>{target, target}));
}

TEST_F(KeySetup, InstallMakesPrivateFolderAndFileAndEndsTheLastLine) {
    const auto key = home_ / ".ssh" / "id_ecdsa";
    const auto line = keygen(key, "ecdsa", "second");
    auto first = install(key.string() + ".pub");
    ASSERT_TRUE(first.ok) << first.value.dump();
    const auto dir = remote_home / ".ssh";
    const auto file = dir / "authorized_keys";
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(read_file(file), line + "\n");

    // A file whose last line has no line end keeps that line whole.
    write_file(file, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old", 0600);
    auto second = install(key.string() + ".pub");
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(read_file(file), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old\n" + line + "\n");
}

TEST_F(KeySetup, FilesThatAreNotAPublicKeyAreRefusedBeforeConnecting) {
    const auto good = home_ / ".ssh" / "id_good";
    const auto line = keygen(good, "ed25519", "c");
    const auto base64 = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const auto dir = home_ / "keys";
    fs::create_directories(dir / "folder.pub");
    const auto plant = [&](const std::string& name, const std::string& text) {
        write_file(dir / name, text, 0600);
        return (dir / name).string();
    };
    struct Case {
        const char* what;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"missing", (dir / "none.pub").string()},
        {"a folder", (dir / "folder.pub").string()},
        {"relative", "keys/id.pub"},
        {"a private key without its .pub",
         [&] {
             const auto k = dir / "lonely";
             keygen(k, "ed25519", "x");
             fs::remove(k.string() + ".pub");
             return k.string();
         }()},
        {"over 16 KiB", plant("big.pub", line + std::string(17 * 1024, 'x') + "\n")},
        {"two lines", plant("two.pub", line + "\n" + line + "\n")},
        {"a type not accepted", plant("dss.pub", "ssh-dss " + base64 + " c\n")},
        {"not base64", plant("b64.pub", "ssh-ed25519 !!notbase64!! c\n")},
        {"the key is of another type", plant("mismatch.pub", "ssh-rsa " + base64 + " c\n")},
        {"authorized_keys options", plant("opts.pub", "from=\"10.0.0.1\" " + line + "\n")},
        {"a control character", plant("ctl.pub", line + "\x1b[2J\n")},
        {"empty", plant("empty.pub", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = install(c.path);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["code"], "validation.invalid_value");
        EXPECT_EQ(refused.value["context"]["field"], "publicKeyPath");
        EXPECT_EQ(refused.value["message"], "this is not an SSH public key file");
    }
    EXPECT_FALSE(fs::exists(remote_home / ".ssh"));
}

TEST_F(KeySetup, SecurityKeyWithoutAnAuthenticatorFailsAndLeavesNoFile) {
    const auto key = home_ / ".ssh" / "id_ed25519_sk";
    auto made = call(
        "ssh_key_generate_security_key",
        {{"type", "ed25519-sk"}, {"path", key.string()}, {"comment", "yubi"}, {"resident", true}});
    ASSERT_FALSE(made.ok);
    EXPECT_EQ(made.value["code"], "remote.operation_failed") << made.value.dump();
    EXPECT_EQ(made.value["message"], "Key enrollment failed: device not found");
    EXPECT_FALSE(fs::exists(fs::symlink_status(key)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(key.string() + ".pub")));
    EXPECT_EQ(
        audit_rows(*state),
        (std::vector<AuditRow>{{"ssh_key.generate", "failed", "remote.operation_failed", 1}}));
    EXPECT_EQ(audit_column("target", "ssh_key.generate"), std::vector<std::string>{key.string()});
}

// Fakes of ssh-keygen stand in for one with an authenticator attached.
TEST_F(KeySetup, SecurityKeyRunsSshKeygenUnderTheRelayAndReturnsTheNewKey) {
    FakePrograms fakes;
    fakes.add("ssh-keygen", {.exit_code = 1,
                             .err = "You may need to touch your authenticator.\n"
                                    "Key enrollment failed: invalid format \r\n\n"});
    ScopedEnv env;
    env.set("PATH", fakes.path_value());
    const auto refused_key = home_ / ".ssh" / "id_ecdsa_sk";
    auto refused = call("ssh_key_generate_security_key", {{"type", "ecdsa-sk"},
                                                          {"path", refused_key.string()},
                                                          {"comment", "ops key"},
                                                          {"resident", true}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], "Key enrollment failed: invalid format");
    const auto calls = fakes.calls("ssh-keygen");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"-t", "ecdsa-sk", "-f", refused_key.string(), "-N", "",
                                        "-C", "ops key", "-O", "resident"}));
    EXPECT_EQ(calls[0].input, "");  // standard input is /dev/null
    EXPECT_EQ(calls[0].env.at("SSH_ASKPASS_REQUIRE"), "force");
    EXPECT_TRUE(calls[0].env.contains("SSH_ASKPASS"));
    EXPECT_TRUE(calls[0].env.contains("KELVANTRIM_ASKPASS_ENDPOINT"));

    // One that writes the pair it was asked for, as ssh-keygen does once the key is touched.
    const auto made_elsewhere = home_ / "made";
    const auto line = keygen(made_elsewhere, "ed25519", "made on the device");
    TempDir bin;
    write_file(bin / "ssh-keygen",
               "#!/bin/sh\n"
               "while [ $# -gt 0 ]; do [ \"$1\" = -f ] && f=$2; shift; done\n"
               "cp " +
                   shell::quote(made_elsewhere.string()) + " \"$f\" && cp " +
                   shell::quote(made_elsewhere.string() + ".pub") + " \"$f.pub\"\n",
               0755);
    env.set("PATH", bin.path().string() + ":" + fakes.path_value());
    const auto key = home_ / ".ssh" / "id_ed25519_sk";
    auto made =
        call("ssh_key_generate_security_key", {{"type", "ed25519-sk"}, {"path", key.string()}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    EXPECT_EQ(made.text, nlohmann::ordered_json(
                             {{"path", key.string()},
                              {"public_key", line},
                              {"fingerprint", key_fingerprint(made_elsewhere.string() + ".pub")}})
                             .dump());
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"ssh_key.generate", "failed", "remote.operation_failed", 1},
                                     {"ssh_key.generate", "ok", std::nullopt, 1}}));
}

TEST_F(KeySetup, SecurityKeyRequestsAreChecked) {
    const auto ssh = home_ / ".ssh";
    write_file(ssh / "taken.pub", "x", 0600);
    write_file(ssh / "private", "x", 0600);
    fs::create_symlink(home_ / "nowhere", ssh / "dangling");
    fs::create_directories(ssh / "sub");
    const auto keys = home_ / "run" / "kelvantrim" / "keys";
    fs::create_directories(keys);
    struct Case {
        const char* what;
        json args;
        std::string field;  // empty: the request passes and reaches ssh-keygen
        std::string message;
    };
    const auto path = [](const fs::path& p) { return p.string(); };
    const std::vector<Case> cases = {
        {"its .pub exists",
         {{"type", "ed25519-sk"}, {"path", path(ssh / "taken")}},
         "path",
         "a key file already exists at this path"},
        {"the file exists",
         {{"type", "ecdsa-sk"}, {"path", path(ssh / "private")}},
         "path",
         "a key file already exists at this path"},
        {"a dangling link",
         {{"type", "ecdsa-sk"}, {"path", path(ssh / "dangling")}},
         "path",
         "a key file already exists at this path"},
        {"outside the key folders",
         {{"type", "ed25519-sk"}, {"path", path(home_ / "id_sk")}},
         "path",
         "a new key file must be directly in ~/.ssh or the application's keys folder"},
        {"below ~/.ssh",
         {{"type", "ed25519-sk"}, {"path", path(ssh / "sub" / "id_sk")}},
         "path",
         "a new key file must be directly in ~/.ssh or the application's keys folder"},
        {"a file ssh reads itself",
         {{"type", "ed25519-sk"}, {"path", path(ssh / "config")}},
         "path",
         "ssh reads this file for its own settings"},
        {"relative",
         {{"type", "ed25519-sk"}, {"path", ".ssh/id_sk"}},
         "path",
         "file path must be absolute"},
        {"dot-dot",
         {{"type", "ed25519-sk"}, {"path", path(ssh) + "/../.ssh/id_sk"}},
         "path",
         "file path must not contain '..'"},
        {"a folder",
         {{"type", "ed25519-sk"}, {"path", path(ssh) + "/"}},
         "path",
         "file path must include a file name"},
        {"another type",
         {{"type", "ed25519"}, {"path", path(ssh / "id_sk")}},
         "type",
         "the key type must be ed25519-sk or ecdsa-sk"},
        {"a comment of two lines",
         {{"type", "ed25519-sk"}, {"path", path(ssh / "id_sk")}, {"comment", "a\nb"}},
         "comment",
         "the comment must be one line of at most 256 characters"},
        {"a comment of 257 characters",
         {{"type", "ed25519-sk"},
          {"path", path(ssh / "id_sk")},
          {"comment", std::string(257, 'c')}},
         "comment",
         "the comment must be one line of at most 256 characters"},
        {"the keys folder is allowed",
         {{"type", "ecdsa-sk"}, {"path", path(keys / "id_sk")}, {"comment", std::string(256, 'c')}},
         "",
         "Key enrollment failed: device not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = call("ssh_key_generate_security_key", c.args);
        ASSERT_FALSE(made.ok);
        EXPECT_EQ(made.value["message"], c.message);
        if (c.field.empty()) {
            EXPECT_EQ(made.value["code"], "remote.operation_failed");
        } else {
            EXPECT_EQ(made.value["code"], "validation.invalid_value");
            EXPECT_EQ(made.value["context"]["field"], c.field);
        }
    }
    EXPECT_EQ(read_file(ssh / "private"), "x");
    EXPECT_FALSE(fs::exists(keys / "id_sk"));
}

}  // namespace
}  // namespace klv::test
