// The access script itself, on a server that is a machine of its own (a private mount namespace
// whose /etc, /home, /root and /var/backups are copies): every operation really runs there, and
// the machine's own files never change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "team/server_access/report.hpp"
#include "team/server_access/script.hpp"

namespace klv::server_access {
namespace {

constexpr const char* kGrant = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kOtherGrant = "0a5e6f7b-8c9d-4b7e-9c1d-3f2b6c1e8d4a";

TEST(AccessScript, ShellsAndShellcheckAcceptTheText) {
    for (const auto& shell : {"/usr/bin/dash", "/usr/bin/bash", "/usr/bin/busybox"}) {
        std::vector<std::string> argv{shell};
        if (std::string(shell).ends_with("busybox")) argv.push_back("sh");
        argv.insert(argv.end(), {"-n", KLV_ACCESS_SCRIPT});
        const auto r = test::run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << shell << ": " << r.err;
    }
    const auto lint = test::run_process({"/usr/bin/shellcheck", "-s", "sh", KLV_ACCESS_SCRIPT});
    EXPECT_EQ(lint.exit_code, 0) << lint.out;
    // What is embedded is the very file.
    EXPECT_EQ(kScriptText, test::read_file(KLV_ACCESS_SCRIPT));
    EXPECT_TRUE(kScriptText.starts_with("# Kelvantrim team server access.\n"));
    EXPECT_NE(kScriptText.find("\n# shellcheck disable=SC2015,SC2016\n"), std::string::npos);
    EXPECT_EQ(kScriptText.find("/etc/kelvantrim/"), std::string::npos);
}

TEST(AccessScript, WrapQuotesEveryArgumentAndTheBody) {
    std::string body;
    for (const char c : kScriptText)
        body += c == '\'' ? std::string("'\\''") : std::string(1, c);
    EXPECT_EQ(wrap({"accounts"}, false),
              "set -- 'accounts'\nKLV_BODY='" + body +
                  "'\nexec /bin/sh -c \"$KLV_BODY\" klv \"$@\" </dev/null\n");
    const auto quoted = wrap({"revoke", "it's", "$(id)"}, true);
    EXPECT_TRUE(quoted.starts_with("set -- 'revoke' 'it'\\''s' '$(id)'\nKLV_BODY='")) << quoted;
    EXPECT_NE(quoted.find("exec sudo -n /bin/sh -c \"$KLV_BODY\" klv \"$@\" </dev/null\n"),
              std::string::npos);
}

// One namespace server, reached as its sudo login, its plain login or root.
class AccessServer {
  public:
    explicit AccessServer(std::string shell = {}) : sshd_(options(std::move(shell))) {}

    struct Run {
        test::ProcessResult process;
        ScriptOutcome outcome;
    };
    Run script(const std::vector<std::string>& args, bool elevate = true,
               const std::string& login = "klvadmin") const {
        test::ProcessOptions o;
        o.stdin_data = wrap(args, elevate);
        auto p = test::run_process(ssh(login, "/bin/sh -s"), o);
        auto outcome = classify({p.out, p.err, p.exit_code, p.exit_code == 0});
        return {std::move(p), std::move(outcome)};
    }
    ScriptReport ok(const std::vector<std::string>& args) const {
        auto r = script(args);
        const auto* report = std::get_if<ScriptReport>(&r.outcome);
        if (report == nullptr)
            ADD_FAILURE() << args[0] << ": " << std::get<ScriptError>(r.outcome).code << " "
                          << std::get<ScriptError>(r.outcome).message << "\n"
                          << r.process.out << r.process.err;
        return report ? *report : ScriptReport{};
    }
    ScriptError error(const std::vector<std::string>& args,
                      const std::string& login = "klvadmin") const {
        auto r = script(args, true, login);
        if (const auto* e = std::get_if<ScriptError>(&r.outcome)) return *e;
        return {"(a report)", r.process.out};
    }
    // A command as root on the server.
    test::ProcessResult root(const std::string& command) const {
        return test::run_process(ssh("root", command));
    }
    std::string root_out(const std::string& command) const {
        const auto r = root(command);
        EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
        return r.out;
    }
    // Logs in as `user` offering only `key`, running `command`.
    test::ProcessResult login_as(const std::string& user, const std::filesystem::path& key,
                                 const std::string& command) const {
        auto argv = test::strict_login_argv(sshd_, sshd_.known_hosts(), key);
        argv.pop_back();
        argv.pop_back();
        argv.insert(argv.end(), {user + "@" + sshd_.host(), command});
        return test::run_process(argv);
    }
    const test::Sshd& sshd() const { return sshd_; }

  private:
    static test::SshdOptions options(std::string shell) {
        test::SshdOptions o;
        o.private_system = true;
        o.system_shell = std::move(shell);
        return o;
    }
    std::vector<std::string> ssh(const std::string& login, const std::string& command) const {
        auto argv = sshd_.ssh_args();
        argv.insert(argv.end(), {"-o", "BatchMode=yes", login + "@" + sshd_.host(), command});
        return argv;
    }
    test::Sshd sshd_;
};

// A member key pair in a folder of the test's.
struct MemberKey {
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "member";
    std::string pub;
    MemberKey() {
        test::run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "m", "-f",
                           file.string()});
        std::string text = test::read_file(file.string() + ".pub");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        pub = normalize_member_key(text).value();
    }
};

// A shell loop that waits up to ten seconds for `condition` to hold.
std::string until(const std::string& condition) {
    return "for i in $(seq 200); do if " + condition +
           " >/dev/null; then exit 0; fi; sleep 0.05; done; exit 1";
}

#define SKIP_WITHOUT_PRIVATE_SYSTEM() \
    if (auto why = test::Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why

class AccessScriptOnShell : public testing::TestWithParam<const char*> {};

TEST_P(AccessScriptOnShell, CreatedSudoAccountThroughItsWholeLife) {
    SKIP_WITHOUT_PRIVATE_SYSTEM();
    const AccessServer server(GetParam());
    const MemberKey key;
    // The shell the server runs as /bin/sh is the one asked for (Debian's own is dash).
    const std::string shell = std::string(GetParam()).empty() ? "/bin/dash" : GetParam();
    EXPECT_EQ(server.root("cmp -s /bin/sh " + shell).exit_code, 0) << shell;

    const auto first = server.ok({"provision", kGrant, "klv-alice", "created", "sudo", key.pub});
    const auto print = fingerprint(key.pub);
    EXPECT_EQ(first.value("user"), "klv-alice");
    EXPECT_EQ(first.value("created"), "1");
    EXPECT_EQ(first.value("fingerprint"), *print);
    EXPECT_EQ(first.value("fingerprint"), test::key_fingerprint(key.file.string() + ".pub"));
    EXPECT_TRUE(first.warnings.empty());
    // Provisioning again leaves the same state.
    const auto again = server.ok({"provision", kGrant, "klv-alice", "created", "sudo", key.pub});
    EXPECT_EQ(again.records, first.records);

    const std::string uid = *first.value("uid");
    EXPECT_EQ(server.root_out("visudo -cf /etc/sudoers.d/kelvantrim-klv-alice >/dev/null && "
                              "stat -c '%a %U' /etc/sudoers.d/kelvantrim-klv-alice"),
              "440 root\n");
    EXPECT_EQ(server.root_out("cat /etc/kelvantrim-access/grants/" + std::string(kGrant)),
              "user=klv-alice\ncreated=1\nuid=" + uid + "\nsudo=1\n");
    EXPECT_EQ(server.root_out("grep -c 'klv-grant:' ~klv-alice/.ssh/authorized_keys; "
                              "stat -c %a ~klv-alice/.ssh ~klv-alice/.ssh/authorized_keys "
                              "/etc/kelvantrim-access /etc/kelvantrim-access/grants"),
              "1\n700\n600\n700\n700\n");
    const auto in = server.login_as("klv-alice", key.file, "id -un && sudo -n true && echo sudo");
    EXPECT_EQ(in.out, "klv-alice\nsudo\n") << in.err;
    // The machine policy folder of the desktop program is never touched.
    EXPECT_EQ(server.root("test -e /etc/kelvantrim").exit_code, 1);

    // Lock: the key line goes, the account is locked, its processes end, the marker moves.
    server.root("setsid su -s /bin/sh klv-alice -c 'exec sleep 600' </dev/null >/dev/null 2>&1 &");
    EXPECT_EQ(server.root(until("pgrep -u " + uid + " -x sleep")).exit_code, 0);
    const auto lock = server.ok({"revoke", kGrant, "klv-alice", "created", "lock", "0"});
    EXPECT_EQ(lock.value("removed"), "1");
    EXPECT_NE(server.login_as("klv-alice", key.file, "true").exit_code, 0);
    // Killed at once; the wait is for the parent to reap them.
    EXPECT_EQ(server.root(until("! pgrep -u " + uid)).exit_code, 0);
    EXPECT_EQ(server.root_out("ls /etc/kelvantrim-access/grants; "
                              "test -e /etc/sudoers.d/kelvantrim-klv-alice || echo no-rule"),
              std::string(kGrant) + ".revoked\nno-rule\n");

    // A later delete finds the revoked marker, archives the home and removes everything.
    server.root_out("echo notes >~klv-alice/notes.txt");
    const auto del = server.ok({"revoke", kGrant, "klv-alice", "created", "delete", "1"});
    const auto archive = del.value("archive");
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->starts_with("/var/backups/kelvantrim/klv-alice-")) << *archive;
    EXPECT_EQ(del.value("removed"), "0");
    EXPECT_EQ(server.root_out("stat -c %a " + *archive + " /var/backups/kelvantrim; tar -tzf " +
                              *archive + " | grep -c notes.txt"),
              "600\n700\n1\n");
    EXPECT_EQ(server.root("getent passwd klv-alice").exit_code, 2);
    EXPECT_EQ(server.root_out("ls -A /etc/kelvantrim-access/grants | wc -l"), "0\n");
    EXPECT_EQ(server.root("test -e /etc/kelvantrim").exit_code, 1);
}

// Busybox's sh also runs its own tar, sed, grep, stat, mktemp and friends in place of the
// system's, as a small server's /bin/sh would.
INSTANTIATE_TEST_SUITE_P(SystemShell, AccessScriptOnShell,
                         testing::Values("", "/bin/bash", "/bin/busybox"), [](const auto& info) {
                             const std::string shell = info.param;
                             if (shell.empty()) return std::string("Dash");
                             return shell.ends_with("bash") ? std::string("Bash")
                                                            : std::string("Busybox");
                         });

TEST(AccessScriptServer, RefusalsAndWarnings) {
    SKIP_WITHOUT_PRIVATE_SYSTEM();
    const AccessServer server;
    const MemberKey key;
    server.root_out("useradd -m -s /bin/sh -G sudo klv-ops && usermod -p '*' klv-ops");

    struct Case {
        const char* what;
        std::string setup;  // run as root first
        std::vector<std::string> args;
        ScriptError want;
        std::string after;  // a root command that must print "ok"
        std::string login = "klvadmin";
    };
    const Case cases[] = {
        {"no includedir: nothing made",
         "cp /etc/sudoers /root/sudoers && sed -i '/includedir/d' /etc/sudoers",
         {"provision", kGrant, "klv-bob", "created", "sudo", key.pub},
         {"sudoers_dropin_unsupported", ""},
         "getent passwd klv-bob || test -e /etc/kelvantrim-access/grants/" + std::string(kGrant) +
             " || echo ok; cp /root/sudoers /etc/sudoers",
         // without the drop-in folder the sudo login has no rule either
         "root"},
        {"a name some other grant or person made",
         "",
         {"provision", kGrant, "klvplain", "created", "user", key.pub},
         {"user_exists", ""},
         "grep -q klv-grant ~klvplain/.ssh/authorized_keys || echo ok"},
        {"keys read from elsewhere",
         "cp /etc/ssh/sshd_config /root/c && echo 'AuthorizedKeysFile /etc/keys/%u' "
         ">>/etc/ssh/sshd_config"
         " && sed -i '/^AuthorizedKeysFile .ssh/d' /etc/ssh/sshd_config",
         {"provision", kGrant, "klv-bob", "created", "user", key.pub},
         {"authorized_keys_unsupported", "/etc/keys/%u"},
         "getent passwd klv-bob || echo ok; cp /root/c /etc/ssh/sshd_config"},
        {"root may not log in",
         "cp /etc/ssh/sshd_config /root/c && sed -i 's/^PermitRootLogin .*/PermitRootLogin no/' "
         "/etc/ssh/sshd_config",
         {"provision", kGrant, "root", "root", "root", key.pub},
         {"root_login_disabled", ""},
         "cp /root/c /etc/ssh/sshd_config && echo ok"},
        {"existing account locked on a revoke",
         "",
         {"revoke", kGrant, "klvplain", "existing", "lock", "0"},
         {"unexpected_output", "mode"},
         "echo ok"},
        {"lock of an account this system did not make",
         "",
         {"revoke", kGrant, "klvplain", "created", "lock", "0"},
         {"not_created_by_kelvantrim", ""},
         "grep -q '^klvplain:[*]:' /etc/shadow && echo ok"},
        {"a key with a comment",
         "",
         {"provision", kGrant, "klv-bob", "created", "user", key.pub + " x"},
         {"member_key_mismatch", "key"},
         "echo ok"},
        {"root granted a sudo level",
         "",
         {"provision", kGrant, "root", "root", "sudo", key.pub},
         {"unexpected_output", "mode"},
         "echo ok"},
        {"a grant id in upper case",
         "",
         {"provision", "3F2B6C1E-8D4A-4B7E-9C1D-0A5E6F7B8C9D", "klv-bob", "created", "user",
          key.pub},
         {"unexpected_output", "grant"},
         "echo ok"},
        {"a name with a dot",
         "",
         {"provision", kGrant, "klv.bob", "created", "user", key.pub},
         {"unexpected_output", "user"},
         "echo ok"},
        {"four arguments",
         "",
         {"revoke", kGrant, "klv-bob", "created", "lock"},
         {"unexpected_output", "arguments"},
         "echo ok"},
        {"archive flag",
         "",
         {"revoke", kGrant, "klv-bob", "created", "delete", "yes"},
         {"unexpected_output", "archive"},
         "echo ok"},
        {"no such operation", "", {"erase"}, {"unexpected_output", "operation"}, "echo ok"},
        {"existing account missing",
         "",
         {"provision", kGrant, "klv-nobody", "existing", "user", key.pub},
         {"user_missing", ""},
         "echo ok"},
    };
    for (const auto& c : cases) {
        if (!c.setup.empty()) server.root_out(c.setup);
        EXPECT_EQ(server.error(c.args, c.login), c.want) << c.what;
        EXPECT_EQ(server.root(c.after).out, "ok\n") << c.what;
    }

    // Warnings that do not stop the work.
    server.root_out(
        "cp /etc/ssh/sshd_config /root/c && echo 'DenyUsers klv-carol' "
        ">>/etc/ssh/sshd_config");
    const auto excluded = server.ok({"provision", kGrant, "klv-carol", "created", "user", key.pub});
    EXPECT_EQ(excluded.warnings, std::vector<std::string>{"sshd_excludes_user"});
    EXPECT_EQ(server.root("getent passwd klv-carol").exit_code, 0);
    server.root_out("cp /root/c /etc/ssh/sshd_config");

    const auto privileged =
        server.ok({"provision", kOtherGrant, "klv-ops", "existing", "user", key.pub});
    EXPECT_EQ(privileged.warnings, std::vector<std::string>{"existing_account_privileged"});
    EXPECT_EQ(privileged.value("created"), "0");
    EXPECT_EQ(server.login_as("klv-ops", key.file, "id -un").out, "klv-ops\n");
    // key_only takes only the key away; the account stays as it was.
    const auto key_only =
        server.ok({"revoke", kOtherGrant, "klv-ops", "existing", "key_only", "0"});
    EXPECT_EQ(key_only.value("removed"), "1");
    EXPECT_NE(server.login_as("klv-ops", key.file, "true").exit_code, 0);
    EXPECT_EQ(server.root("getent passwd klv-ops").exit_code, 0);
    const auto again = server.ok({"revoke", kOtherGrant, "klv-ops", "existing", "key_only", "0"});
    EXPECT_EQ(again.warnings, std::vector<std::string>{"already_removed"});

    // An account that is gone already: a success that removed nothing.
    const auto gone = server.ok({"revoke", kGrant, "klv-ghost", "created", "delete", "1"});
    EXPECT_EQ(gone.value("removed"), "0");
    EXPECT_EQ(gone.warnings, std::vector<std::string>{"already_removed"});

    // root: its own key line, twice the same.
    const auto as_root = server.ok({"provision", kGrant, "root", "root", "root", key.pub});
    EXPECT_EQ(as_root.value("uid"), "0");
    EXPECT_EQ(server.ok({"provision", kGrant, "root", "root", "root", key.pub}).records,
              as_root.records);
    EXPECT_EQ(server.login_as("root", key.file, "id -u").out, "0\n");
    EXPECT_EQ(server.root("test -e /etc/kelvantrim").exit_code, 1);
}

// Two grants on one account: the sudo rule belongs to the account, so it goes only when the
// last grant that asked for it does.
TEST(AccessScriptServer, SudoRuleStaysWhileAnotherGrantHoldsIt) {
    SKIP_WITHOUT_PRIVATE_SYSTEM();
    const AccessServer server;
    const MemberKey first_key;
    const MemberKey second_key;
    const std::string rule = "test -e /etc/sudoers.d/kelvantrim-klv-dana";
    server.ok({"provision", kGrant, "klv-dana", "created", "sudo", first_key.pub});

    // A second grant at user level cannot take away what the first one gave, and says so.
    const auto user =
        server.ok({"provision", kOtherGrant, "klv-dana", "existing", "user", second_key.pub});
    EXPECT_EQ(user.warnings, std::vector<std::string>{"sudo_kept_by_other_grant"});
    EXPECT_EQ(user.value("created"), "0");
    EXPECT_EQ(server.login_as("klv-dana", second_key.file, "sudo -n true && echo sudo").out,
              "sudo\n");

    // Both at sudo level; the first grant's key goes, its rule stays for the second.
    EXPECT_TRUE(
        server.ok({"provision", kOtherGrant, "klv-dana", "existing", "sudo", second_key.pub})
            .warnings.empty());
    const auto first_gone = server.ok({"revoke", kGrant, "klv-dana", "created", "key_only", "0"});
    EXPECT_EQ(first_gone.value("removed"), "1");
    EXPECT_NE(server.login_as("klv-dana", first_key.file, "true").exit_code, 0);
    EXPECT_EQ(server.root(rule).exit_code, 0);
    EXPECT_EQ(server.login_as("klv-dana", second_key.file, "sudo -n true && echo sudo").out,
              "sudo\n");

    // The last one takes the rule with it; the account itself stays (key_only).
    server.ok({"revoke", kOtherGrant, "klv-dana", "existing", "key_only", "0"});
    EXPECT_EQ(server.root(rule).exit_code, 1);
    EXPECT_EQ(server.root("getent passwd klv-dana").exit_code, 0);
    EXPECT_EQ(server.root_out("ls -A /etc/kelvantrim-access/grants | wc -l"), "0\n");
}

// Servers short of a tool or of a home: the script either finishes and says what it could not do,
// or stops with its code and leaves nothing a member could use; either way a later run works.
TEST(AccessScriptServer, MissingToolsAndHomes) {
    SKIP_WITHOUT_PRIVATE_SYSTEM();
    const AccessServer server;
    const MemberKey key;

    // No usermod (a minimal system) and a chage that fails: the password is locked with passwd,
    // the expiry could not be set.
    server.ok({"provision", kGrant, "klv-erin", "created", "user", key.pub});
    server.root("setsid su -s /bin/sh klv-erin -c 'exec sleep 600' </dev/null >/dev/null 2>&1 &");
    EXPECT_EQ(server.root(until("pgrep -u klv-erin -x sleep")).exit_code, 0);
    server.root_out(
        "mkdir /root/sbin && cp -a /usr/sbin/. /root/sbin/ && rm /root/sbin/usermod && "
        "mount --bind /root/sbin /usr/sbin && mount --bind /bin/false /usr/bin/chage");
    const auto partial = server.ok({"revoke", kGrant, "klv-erin", "created", "lock", "0"});
    EXPECT_EQ(partial.warnings, std::vector<std::string>{"lock_partial"});
    EXPECT_EQ(partial.value("removed"), "1");
    EXPECT_EQ(server.root_out("getent shadow klv-erin | cut -c1-10"), "klv-erin:!\n");
    EXPECT_EQ(server.root(until("! pgrep -u klv-erin")).exit_code, 0);
    EXPECT_NE(server.login_as("klv-erin", key.file, "true").exit_code, 0);
    // Lazily: every new connection's sshd runs from the copy.
    server.root_out("umount /usr/bin/chage && umount -l /usr/sbin && rm -rf /root/sbin");

    // A home that is gone already: deleting with an archive archives nothing and still deletes.
    server.ok({"provision", kOtherGrant, "klv-finn", "created", "user", key.pub});
    server.root_out("rm -rf /home/klv-finn");
    const auto homeless = server.ok({"revoke", kOtherGrant, "klv-finn", "created", "delete", "1"});
    EXPECT_EQ(homeless.warnings, (std::vector<std::string>{"already_removed", "home_missing"}));
    EXPECT_FALSE(homeless.value("archive"));
    EXPECT_EQ(server.root("getent passwd klv-finn").exit_code, 2);
    EXPECT_EQ(server.root_out("ls -A /etc/kelvantrim-access/grants"),
              std::string(kGrant) + ".revoked\n");

    // A visudo that refuses the rule: no rule, no key line, no temporary file left behind.
    server.root_out("mount --bind /bin/false /usr/sbin/visudo");
    EXPECT_EQ(server.error({"provision", kGrant, "klv-gina", "created", "sudo", key.pub}),
              (ScriptError{"sudoers_invalid", ""}));
    EXPECT_EQ(server.root_out("ls -A /etc/sudoers.d | grep -c kelvantrim; "
                              "ls -A /etc/kelvantrim-access | grep -vx grants | wc -l"),
              "0\n0\n");
    EXPECT_NE(server.login_as("klv-gina", key.file, "true").exit_code, 0);
    // Once visudo accepts it, the same provision finishes on the account it made.
    server.root_out("umount /usr/sbin/visudo");
    const auto retried = server.ok({"provision", kGrant, "klv-gina", "created", "sudo", key.pub});
    EXPECT_EQ(retried.value("created"), "1");
    EXPECT_EQ(server.login_as("klv-gina", key.file, "sudo -n true && echo sudo").out, "sudo\n");
}

TEST(AccessScriptServer, ElevationAndAccounts) {
    SKIP_WITHOUT_PRIVATE_SYSTEM();
    const AccessServer server;
    // A login that is neither root nor allowed sudo stops before the body runs.
    const auto plain = server.script({"accounts"}, true, "klvplain");
    EXPECT_EQ(plain.process.out, "KLV_ERR sudo_unavailable\n");
    EXPECT_EQ(plain.process.exit_code, 3);
    EXPECT_EQ(std::get<ScriptError>(plain.outcome), (ScriptError{"sudo_unavailable", ""}));
    // Through sudo and as root the same script runs.
    EXPECT_TRUE(std::holds_alternative<ScriptReport>(server.script({"accounts"}, true).outcome));
    EXPECT_TRUE(
        std::holds_alternative<ScriptReport>(server.script({"accounts"}, true, "root").outcome));

    server.root_out(
        "useradd -M -u 999 klv-sys && useradd -M -o -u 1000 klv-thousand && "
        "useradd -M -o -u 65534 klv-nobody2");
    const auto listed = server.ok({"accounts"});
    std::map<std::string, std::string> accounts;
    for (const auto& r : listed.records)
        accounts[r.at("account")] = r.at("uid");
    EXPECT_EQ(accounts["root"], "0");
    EXPECT_EQ(accounts["klv-thousand"], "1000");
    EXPECT_TRUE(accounts.contains("klvadmin"));
    EXPECT_FALSE(accounts.contains("klv-sys"));
    EXPECT_FALSE(accounts.contains("nobody"));
    EXPECT_FALSE(accounts.contains("klv-nobody2"));

    server.root_out(
        "for i in $(seq 1 600); do echo \"klv-many$i:x:$((70000 + i)):100::/nonexistent:"
        "/bin/false\"; done >>/etc/passwd");
    EXPECT_EQ(server.ok({"accounts"}).records.size(), 500u);
    // Listing needs no privilege: a plain login without the sudo step gets the same cut.
    const auto unprivileged = server.script({"accounts"}, false, "klvplain");
    const auto* report = std::get_if<ScriptReport>(&unprivileged.outcome);
    ASSERT_TRUE(report) << unprivileged.process.out << unprivileged.process.err;
    EXPECT_EQ(report->records.size(), 500u);
    EXPECT_EQ(report->records.front().at("account"), "root");
}

}  // namespace
}  // namespace klv::server_access
