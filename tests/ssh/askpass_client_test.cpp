// The askpass client role of the real executable: against a test broker socket, and driven by a
// real `ssh` (SSH_ASKPASS_REQUIRE=force) talking to a loopback sshd.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ssh/askpass.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "test_broker.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

class AskpassClient : public ::testing::Test {
  protected:
    // The executable with the broker's variables (overridable), the test folder as TMPDIR and
    // no graphical session, so that a fall-through to the desktop role would show as exit 2.
    test::ProcessResult run(const test::TestBroker& broker, std::vector<std::string> args,
                            Env env = {}) {
        args.insert(args.begin(), KLV_EXE);
        test::ProcessOptions o;
        o.env = {{"TMPDIR", base_.path().string()},
                 {"HOME", base_.path().string()},
                 {"KELVANTRIM_ASKPASS_ENDPOINT", broker.endpoint()},
                 {"KELVANTRIM_ASKPASS_TOKEN", "tok-1"},
                 {"SSH_ASKPASS_PROMPT", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
        for (auto& [k, v] : env)
            o.env[k] = v;
        return test::run_process(args, o);
    }
    test::TempDir base_;
};

TEST_F(AskpassClient, RepliesBecomeOutputAndExitCodes) {
    struct Case {
        std::string reply;
        std::optional<std::string> prompt_kind;
        int exit_code;
        std::string out;
        std::string kind_word;
    };
    const Case cases[] = {
        {"+s3cret\n", std::nullopt, 0, "s3cret\n", "secret"},
        {"+\n", std::nullopt, 0, "\n", "secret"},
        {"+pw\r\n", std::nullopt, 0, "pw\n", "secret"},
        {"+pw", std::nullopt, 0, "pw\n", "secret"},  // end of stream ends the reply too
        {"+yes\n", "confirm", 0, "yes\n", "confirm"},
        {"+ok", "none", 0, "", "notice"},
        {"+x\n", "something-else", 0, "x\n", "secret"},
        {"-\n", std::nullopt, 1, "", "secret"},
        {"", std::nullopt, 1, "", "secret"},
        {"-", "none", 1, "", "notice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        test::TestBroker broker(base_.path(), c.reply);
        const auto r = run(broker, {"Password for x: "}, {{"SSH_ASKPASS_PROMPT", c.prompt_kind}});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(broker.requests().size(), 1u);
        EXPECT_EQ(broker.requests()[0],
                  "tok-1 " + c.kind_word + " 50617373776f726420666f7220783a20\n");
    }
}

TEST_F(AskpassClient, PromptIsSentAsTextAndMayBeMissing) {
    test::TestBroker broker(base_.path(), "+a\n");
    EXPECT_EQ(run(broker, {}).exit_code, 0);
    EXPECT_EQ(run(broker, {"\xff"}).exit_code, 0);
    const auto requests = broker.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "tok-1 secret \n");
    EXPECT_EQ(requests[1], "tok-1 secret efbfbd\n");  // U+FFFD for the invalid byte
}

TEST_F(AskpassClient, StopsReadingALongReplyWithoutNewline) {
    // The broker keeps the connection open: a client without the size cap would wait forever.
    test::TestBroker broker(base_.path(), "+" + std::string(6000, 'a'));
    broker.hold_open();
    const auto r = run(broker, {"p"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_GT(r.out.size(), 4097u);
    EXPECT_LT(r.out.size(), 6001u);
}

TEST_F(AskpassClient, BadVariablesFailSilentlyWithoutConnecting) {
    test::TestBroker broker(base_.path(), "+leak\n");
    const std::string folder = broker.folder().string();
    struct Case {
        std::string what;
        Env env;
    };
    const Case cases[] = {
        {"empty token", {{"KELVANTRIM_ASKPASS_TOKEN", ""}}},
        {"128-byte token", {{"KELVANTRIM_ASKPASS_TOKEN", std::string(128, 't')}}},
        {"token with a space", {{"KELVANTRIM_ASKPASS_TOKEN", "tok 1"}}},
        {"token not UTF-8", {{"KELVANTRIM_ASKPASS_TOKEN", "tok\xff"}}},
        {"socket not named s", {{"KELVANTRIM_ASKPASS_ENDPOINT", folder + "/t"}}},
        {"folder not in a base", {{"TMPDIR", "/var/tmp"}}},
        {"empty endpoint", {{"KELVANTRIM_ASKPASS_ENDPOINT", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(broker, {"p"}, c.env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(broker.connections(), 0);
    // The longest token is still accepted.
    EXPECT_EQ(run(broker, {"p"}, {{"KELVANTRIM_ASKPASS_TOKEN", std::string(127, 't')}}).out,
              "leak\n");
}

TEST_F(AskpassClient, BadFolderNamesFailSilently) {
    for (const std::string hex :
         {"0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g"}) {
        SCOPED_TRACE(hex);
        const fs::path folder = base_ / ("klv-ap-" + hex);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        test::TestBroker broker("+leak\n", folder / "s");
        const auto r = run(broker, {"p"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(broker.connections(), 0);
    }
    // Upper-case hexadecimal digits are accepted.
    const fs::path upper = base_ / "klv-ap-0123456789ABCDEF01234567";
    fs::create_directory(upper);
    ::chmod(upper.c_str(), 0700);
    test::TestBroker broker("+ok\n", upper / "s");
    EXPECT_EQ(run(broker, {"p"}).out, "ok\n");
}

TEST_F(AskpassClient, FolderMustBePrivateRealAndOwned) {
    // A folder reached through a symbolic link: the real folder is fine, the link is not.
    {
        const fs::path real = base_ / "real";
        fs::create_directory(real);
        ::chmod(real.c_str(), 0700);
        const fs::path link = base_ / "klv-ap-00000000000000000000000a";
        fs::create_directory_symlink(real, link);
        test::TestBroker broker("+leak\n", real / "s");
        const auto r = run(broker, {"p"}, {{"KELVANTRIM_ASKPASS_ENDPOINT", (link / "s").string()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(broker.connections(), 0);
    }
    for (const unsigned mode : {0750u, 0701u, 0702u, 0707u}) {
        SCOPED_TRACE(mode);
        test::TestBroker broker(base_.path(), "+leak\n");
        ::chmod(broker.folder().c_str(), mode);
        const auto r = run(broker, {"p"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(broker.connections(), 0);
    }
    if (::geteuid() == 0) {
        test::TestBroker broker(base_.path(), "+leak\n");
        ASSERT_EQ(::chown(broker.folder().c_str(), 65534, 65534), 0);
        const auto r = run(broker, {"p"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(broker.connections(), 0);
    }
    // Nothing listening: the connect fails.
    test::TestBroker gone(base_.path(), "+x\n");
    const std::string endpoint = gone.endpoint();
    const auto folder = gone.folder();
    fs::remove(folder / "s");
    const auto r = run(gone, {"p"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(AskpassClient, RoleNeedsBothVariables) {
    test::TestBroker broker(base_.path(), "+x\n");
    // With only the endpoint the desktop role runs, which stops at the missing display.
    const auto r = run(broker, {}, {{"KELVANTRIM_ASKPASS_TOKEN", std::nullopt}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(broker.connections(), 0);
    // Both present, even with empty values, select the client (which then fails silently).
    const auto empty = run(broker, {"--version"},
                           {{"KELVANTRIM_ASKPASS_TOKEN", ""}, {"KELVANTRIM_ASKPASS_ENDPOINT", ""}});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.out, "");
}

// A real ssh asks the client for the passphrase of an encrypted user key.
TEST_F(AskpassClient, RealSshGetsTheKeyPassphrase) {
    test::Sshd sshd({.key_passphrase = "correct horse"});
    test::TestBroker broker(base_.path(), "+correct horse\n");
    auto args = sshd.ssh_args();
    for (const char* a : {"-o", "BatchMode=no", "-o", "PasswordAuthentication=no"})
        args.emplace_back(a);
    args.push_back(sshd.destination());
    args.emplace_back("echo via-askpass");
    test::ProcessOptions o;
    o.env = {{"SSH_ASKPASS", KLV_EXE},
             {"SSH_ASKPASS_REQUIRE", "force"},
             {"KELVANTRIM_ASKPASS_ENDPOINT", broker.endpoint()},
             {"KELVANTRIM_ASKPASS_TOKEN", "run-token"},
             {"TMPDIR", base_.path().string()},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    const auto r = test::run_process(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log();
    EXPECT_EQ(r.out, "via-askpass\n");
    const auto requests = broker.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string expected_prefix = askpass::encode_request(
        "run-token", askpass::RequestKind::Secret, "Enter passphrase for key '");
    EXPECT_TRUE(requests[0].starts_with(expected_prefix.substr(0, expected_prefix.size() - 1)))
        << requests[0];
}

// A real ssh asks for a login password through the client; a wrong answer and a decline both
// end in a refused login, with the prompt seen by the broker each time.
TEST_F(AskpassClient, RealSshPasswordPrompt) {
    test::Sshd sshd({.password_login = true});
    for (const std::string reply : {"+not-the-password\n", "-\n"}) {
        SCOPED_TRACE(reply);
        test::TestBroker broker(base_.path(), reply);
        auto args = sshd.ssh_args();
        for (const char* a :
             {"-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o",
              "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1"})
            args.emplace_back(a);
        args.push_back(sshd.destination());
        args.emplace_back("true");
        test::ProcessOptions o;
        o.env = {{"SSH_ASKPASS", KLV_EXE},
                 {"SSH_ASKPASS_REQUIRE", "force"},
                 {"KELVANTRIM_ASKPASS_ENDPOINT", broker.endpoint()},
                 {"KELVANTRIM_ASKPASS_TOKEN", "run-token"},
                 {"TMPDIR", base_.path().string()},
                 {"DISPLAY", std::nullopt}};
        const auto r = test::run_process(args, o);
        EXPECT_EQ(r.exit_code, 255);
        const auto requests = broker.requests();
        ASSERT_EQ(requests.size(), 1u) << r.err;
        const std::string prompt = sshd.destination() + "'s password: ";
        EXPECT_EQ(requests[0],
                  askpass::encode_request("run-token", askpass::RequestKind::Secret, prompt));
    }
}

}  // namespace
}  // namespace klv
