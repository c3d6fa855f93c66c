// The local key commands against real peers: keys made by ssh-keygen in a private HOME, real
// ssh-agents on private sockets, PKCS#11 libraries laid out in a private folder tree, and the
// keyring through its in-memory backend, all called through the real dispatcher and lock gate.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/ssh_keys.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
namespace keys = commands::ssh_keys;
using nlohmann::json;

void run_ok(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& env = {}) {
    ProcessOptions options;
    options.env = env;
    const auto r = run_process(argv, options);
    ASSERT_EQ(r.exit_code, 0) << argv.front() << ": " << r.err;
}

void keygen(const fs::path& file, const std::string& type, const std::string& comment,
            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{
        "/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", file.string()};
    argv.insert(argv.begin() + 2, extra.begin(), extra.end());
    run_ok(argv);
}

// The lines between a private key file's first and last line: what must never leave.
std::vector<std::string> key_body(const fs::path& file) {
    std::istringstream in(read_file(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("-----") && line.size() >= 16) lines.push_back(line);
    return lines;
}

// A real ssh-agent listening on a socket in a private folder, stopped at the end.
class Agent {
  public:
    explicit Agent(fs::path socket) : socket_(std::move(socket)) {
        // The agent binds its socket before it detaches, so it answers once this returns.
        const auto r = run_process({"/usr/bin/ssh-agent", "-s", "-a", socket_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto at = r.out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) pid_ = std::stoi(r.out.substr(at + 14));
        EXPECT_GT(pid_, 1) << r.out;
    }
    ~Agent() {
        if (pid_ > 1) ::kill(pid_, SIGTERM);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    const fs::path& socket() const { return socket_; }
    void add(const fs::path& key) const { run_ok({"/usr/bin/ssh-add", key.string()}, env()); }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"SSH_AUTH_SOCK", socket_.string()}};
    }

  private:
    fs::path socket_;
    int pid_ = -1;
};

struct Answer {
    bool ok = false;
    json value;
    std::string text;
};

class SshKeyCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        state = open_app_state(dir);
        ASSERT_TRUE(state);
        set_locked(*state, false);
        registry.manage(state);
        audit_into(state);
        dispatch::CommandTable table;
        commands::ssh_keys::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }

    Answer call(const std::string& name, json args = json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait();
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Answer{outcome->ok, json::parse(outcome->json), outcome->json};
    }

    // Every text column of every audit row, to look for what must never be written.
    std::string audit_text() {
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT coalesce(target, '') || ' ' || coalesce(detail, '') || ' ' || "
            "coalesce(command, '') FROM audit_log");
        std::string all;
        while (q && q->step().value_or(false))
            all += q->column_text(0) + "\n";
        return all;
    }
    std::vector<std::string> audit_targets() {
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT coalesce(target, '') FROM audit_log WHERE action = 'credential.save' ORDER BY "
            "rowid");
        std::vector<std::string> out;
        while (q && q->step().value_or(false))
            out.push_back(q->column_text(0));
        return out;
    }

    TempDir dir;
    ScopedEnv env;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
};

TEST(SshKeyLines, ReadTheProgramsLineForm) {
    struct Case {
        const char* line;
        std::optional<keys::KeyDetails> want;
    };
    using K = keys::KeyDetails;
    const Case cases[] = {
        {"256 SHA256:abc me@box (ED25519)", K{"ED25519", 256, "SHA256:abc", "me@box"}},
        {"2048 SHA256:x/+= my key (work) (RSA)\r", K{"RSA", 2048, "SHA256:x/+=", "my key (work)"}},
        {"256 SHA256:abc no comment (ECDSA-SK)", K{"ECDSA-SK", 256, "SHA256:abc", "no comment"}},
        {"256 SHA256:abc  (ED25519)", K{"ED25519", 256, "SHA256:abc", ""}},
        {"The agent has no identities.", std::nullopt},
        {"abc SHA256:abc me (RSA)", std::nullopt},
        {"-1 SHA256:abc me (RSA)", std::nullopt},
        {"256 SHA256:abc me", std::nullopt},
        {"256 SHA256:abc me(RSA)", std::nullopt},
        {"256 SHA256:abc me (two words)", std::nullopt},
        {"256 SHA256:abc me ()", std::nullopt},
        {"256", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys::parse_key_line(c.line), c.want) << c.line;
}

TEST_F(SshKeyCommands, ListsThePrivateKeyFilesOfHomeWithTheirPublicDetails) {
    const fs::path home = dir / "home";
    const fs::path ssh = home / ".ssh";
    fs::create_directories(ssh);
    keygen(ssh / "id_ed25519", "ed25519", "me@box with spaces");
    keygen(ssh / "id_rsa", "rsa", "rsa key", {"-b", "2048", "-m", "PEM"});
    keygen(ssh / "ec_pem", "ecdsa", "ec", {"-m", "PEM"});
    keygen(ssh / "pkcs8", "ecdsa", "p8", {"-m", "PKCS8"});
    // Without its .pub: the details come from the private file.
    keygen(ssh / "lone", "ed25519", "lone comment");
    const auto lone_print = key_fingerprint(ssh / "lone.pub");
    fs::remove(ssh / "lone.pub");
    // Encrypted PEM without its .pub: ssh-keygen cannot tell without the passphrase.
    run_ok({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-m", "PKCS8", "-N", "long passphrase",
            "-f", (ssh / "locked").string()});
    fs::remove(ssh / "locked.pub");
    // Neither is listed: a link to a key and files that only look like one.
    keygen(home / "elsewhere", "ed25519", "outside");
    fs::create_symlink(home / "elsewhere", ssh / "linked");
    write_file(ssh / "config", "Host *\n  IdentityFile ~/.ssh/id_ed25519\n");
    write_file(ssh / "notes", "my keys\n-----BEGIN OPENSSH PRIVATE KEY-----\n");
    write_file(ssh / "spaced", " -----BEGIN RSA PRIVATE KEY-----\nAAAA\n");
    write_file(ssh / "public_pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n");
    write_file(ssh / "longer", "-----BEGIN RSA PRIVATE KEY----- of mine\nAAAA\n");
    fs::create_directory(ssh / "subfolder");
    ASSERT_EQ(::mkfifo((ssh / "fifo").c_str(), 0600), 0);
    // A header ended by CRLF still counts.
    write_file(ssh / "crlf_key", "-----BEGIN EC PRIVATE KEY-----\r\nnot a real body\r\n");
    env.set("HOME", home.string());

    const auto r = call("ssh_keys_list");
    ASSERT_TRUE(r.ok) << r.text;
    struct Want {
        std::string name;
        std::optional<std::string> type;
        std::optional<int> bits;
        std::optional<std::string> comment;
        bool has_public_key;
    };
    const Want want[] = {
        {"crlf_key", std::nullopt, std::nullopt, std::nullopt, false},
        {"ec_pem", "ECDSA", 256, "ec", true},
        {"id_ed25519", "ED25519", 256, "me@box with spaces", true},
        {"id_rsa", "RSA", 2048, "rsa key", true},
        {"locked", std::nullopt, std::nullopt, std::nullopt, false},
        {"lone", "ED25519", 256, "lone comment", false},
        {"pkcs8", "ECDSA", 256, "p8", true},
    };
    ASSERT_EQ(r.value.size(), std::size(want)) << r.text;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& got = r.value[i];
        const auto& w = want[i];
        const fs::path path = ssh / w.name;
        EXPECT_EQ(got["path"], path.string());
        EXPECT_EQ(got["has_public_key"], w.has_public_key) << w.name;
        EXPECT_EQ(got["type"], w.type ? json(*w.type) : json(nullptr)) << w.name;
        EXPECT_EQ(got["bits"], w.bits ? json(*w.bits) : json(nullptr)) << w.name;
        EXPECT_EQ(got["comment"], w.comment ? json(*w.comment) : json(nullptr)) << w.name;
        if (!w.type)
            EXPECT_EQ(got["fingerprint"], nullptr) << w.name;
        else
            EXPECT_EQ(got["fingerprint"],
                      w.has_public_key ? key_fingerprint(fs::path(path) += ".pub") : lone_print)
                << w.name;
        std::vector<std::string> members;
        const auto in_order = nlohmann::ordered_json::parse(r.text);
        for (const auto& [k, v] : in_order[i].items())
            members.push_back(k);
        EXPECT_EQ(members, (std::vector<std::string>{"path", "type", "bits", "fingerprint",
                                                     "comment", "has_public_key"}));
    }
    // Files whose first lines only come close to a header are no keys.
    EXPECT_TRUE(keys::is_private_key_header("-----BEGIN DSA PRIVATE KEY-----"));
    EXPECT_TRUE(keys::is_private_key_header("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_FALSE(keys::is_private_key_header("-----BEGIN OPENSSH PUBLIC KEY-----"));

    for (const char* name : {"id_ed25519", "id_rsa", "ec_pem", "pkcs8", "lone", "locked"})
        for (const auto& line : key_body(ssh / name))
            EXPECT_EQ(r.text.find(line), std::string::npos) << name << " leaked " << line;
}

TEST_F(SshKeyCommands, AHomeWithoutKeysListsNothing) {
    const fs::path home = dir / "bare";
    fs::create_directories(home);
    const std::pair<const char*, std::optional<std::string>> homes[] = {
        {"no .ssh folder", home.string()},
        {"no HOME", std::nullopt},
        {"relative HOME", "relative/home"},
    };
    for (const auto& [what, value] : homes) {
        env.set("HOME", value);
        const auto r = call("ssh_keys_list");
        EXPECT_TRUE(r.ok) << what << ": " << r.text;
        EXPECT_EQ(r.text, "[]") << what;
    }
    // .ssh that is a file, not a folder.
    write_file(home / ".ssh", "");
    EXPECT_EQ(keys::list_keys(home).value_or(std::vector<keys::LocalKey>{{"x"}}).size(), 0u);
}

TEST_F(SshKeyCommands, TheAgentIsReadWithSshAdd) {
    const fs::path key = dir / "agent_key";
    keygen(key, "ed25519", "in the agent");
    const Agent loaded(dir / "loaded.sock");
    loaded.add(key);
    const Agent empty(dir / "empty.sock");

    struct Case {
        const char* what;
        std::optional<std::string> socket;
        bool available;
        std::vector<keys::KeyDetails> keys;
    };
    const Case cases[] = {
        {"no SSH_AUTH_SOCK", std::nullopt, false, {}},
        {"empty SSH_AUTH_SOCK", "", false, {}},
        {"nothing listens there", (dir / "absent.sock").string(), false, {}},
        {"an agent without keys", empty.socket().string(), true, {}},
        {"an agent with one key",
         loaded.socket().string(),
         true,
         {{"ED25519", 256, key_fingerprint(fs::path(key) += ".pub"), "in the agent"}}},
    };
    for (const auto& c : cases) {
        const auto agent = keys::agent_keys(c.socket);
        EXPECT_EQ(agent.available, c.available) << c.what;
        EXPECT_EQ(agent.keys, c.keys) << c.what;
    }

    // The command takes the agent from this process's SSH_AUTH_SOCK.
    env.set("SSH_AUTH_SOCK", loaded.socket().string());
    const auto r = call("ssh_key_sources");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(
        r.value["agent"],
        json::parse(R"({"available":true,"keys":[{"type":"ED25519","bits":256,)"
                    R"("fingerprint":")" +
                    key_fingerprint(fs::path(key) += ".pub") + R"(","comment":"in the agent"}]})"));
    EXPECT_TRUE(r.text.starts_with(R"({"agent":{"available":true,"keys":[{"type":)")) << r.text;
    // This machine's own libraries, each one that can be saved as a server's setting.
    ASSERT_TRUE(r.value["pkcs11_libraries"].is_array()) << r.text;
    for (const auto& path : r.value["pkcs11_libraries"]) {
        EXPECT_TRUE(fs::is_regular_file(path.get<std::string>())) << path;
        EXPECT_TRUE(path.get<std::string>().starts_with("/usr/lib/")) << path;
    }
    for (const char* known : {"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so",
                              "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"})
        if (fs::is_regular_file(known)) {
            EXPECT_NE(r.text.find(known), std::string::npos) << known << " in " << r.text;
        }
}

// An agent that takes the connection and never answers: ssh-add is stopped at its bound and the
// agent counts as unavailable, so the page is never left waiting.
TEST(AgentKeys, AnAgentThatNeverAnswersIsUnavailable) {
    TempDir dir;
    const auto path = (dir / "silent.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto agent = keys::agent_keys(path);
    EXPECT_FALSE(agent.available);
    EXPECT_TRUE(agent.keys.empty());
    ::close(fd);
}

TEST(Pkcs11Libraries, TheUsualPlacesWithTheLibraryRule) {
    TempDir dir;
    // Glob characters in the root are taken as they are.
    const fs::path root = dir / "r[1]*?";
    const fs::path lib = root / "usr/lib/x86_64-linux-gnu";
    fs::create_directories(lib / "pkcs11");
    fs::create_directories(root / "usr/lib/aarch64-linux-gnu");
    fs::create_directories(root / "usr/lib/empty-arch");
    write_file(lib / "pkcs11/vendor.so", "");
    write_file(lib / "pkcs11/vendor.so.1", "");   // not "*.so"
    write_file(lib / "pkcs11/quo\"te.so", "");    // fails the library rule
    write_file(lib / "pkcs11/new\nline.so", "");  // fails the library rule
    fs::create_directory(lib / "pkcs11/folder.so");
    write_file(lib / "opensc-pkcs11.so", "");
    write_file(lib / "libykcs11.so.2.5", "");
    fs::create_symlink("libykcs11.so.2.5", lib / "libykcs11.so");
    write_file(lib / "p11-kit-proxy.so", "");
    fs::create_symlink("nowhere.so", root / "usr/lib/aarch64-linux-gnu/p11-kit-proxy.so");
    write_file(root / "usr/lib/empty-arch/p11-kit-proxy.so", "");
    write_file(root / "usr/lib/x86_64-linux-gnu-other.so", "");

    const std::string r = root.string();
    EXPECT_EQ(keys::pkcs11_libraries(root),
              (std::vector<std::string>{r + "/usr/lib/x86_64-linux-gnu/pkcs11/vendor.so",
                                        r + "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
                                        r + "/usr/lib/x86_64-linux-gnu/libykcs11.so",
                                        r + "/usr/lib/x86_64-linux-gnu/libykcs11.so.2.5",
                                        r + "/usr/lib/empty-arch/p11-kit-proxy.so",
                                        r + "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"}));
    EXPECT_EQ(keys::pkcs11_libraries(dir / "nothing"), std::vector<std::string>{});
}

TEST_F(SshKeyCommands, AProxyPasswordLandsUnderItsKeyringReference) {
    vault::platform::ScopedMemoryKeyring keyring;
    const json proxy = {
        {"kind", "socks5"}, {"host", "Proxy.Example"}, {"port", 1080}, {"username", "alice"}};
    const auto r = call("ssh_proxy_password_save", {{"proxy", proxy}, {"password", "pa ss:wörd"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    EXPECT_EQ(keyring->items(), (std::map<std::string, std::string>{
                                    {"proxy::socks5://alice@proxy.example:1080", "pa ss:wörd"}}));

    // A second save replaces it.
    ASSERT_TRUE(
        call("ssh_proxy_password_save",
             {{"proxy",
               {{"kind", "http"}, {"host", "fd00::7"}, {"port", 3128}, {"username", "bob"}}},
              {"password", "other"}})
            .ok);
    EXPECT_EQ(keyring->items().at("proxy::http://bob@fd00::7:3128"), "other");

    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"credential.save", "ok", {}},
                                                         {"credential.save", "ok", {}}}));
    EXPECT_EQ(audit_targets(), (std::vector<std::string>{"socks5 proxy Proxy.Example:1080",
                                                         "http proxy [fd00::7]:3128"}));
    const auto all = audit_text();
    EXPECT_EQ(all.find("pa ss"), std::string::npos) << all;
    EXPECT_EQ(all.find("other"), std::string::npos) << all;
}

TEST_F(SshKeyCommands, AProxyPasswordSaveRefusesAndAuditsWhatItCannotStore) {
    vault::platform::ScopedMemoryKeyring keyring;
    struct Case {
        const char* what;
        json proxy;
        std::string password;
        std::string code;
        std::string field;
        std::string message;
    };
    auto proxy = [](const char* kind, const char* host, int port, json user) {
        json p = {{"kind", kind}, {"host", host}, {"port", port}};
        if (!user.is_null()) p["username"] = user;
        return p;
    };
    const Case cases[] = {
        {"unsupported kind", proxy("socks4", "p.example", 1, "u"), "pw", "validation.invalid_value",
         "proxy",
         "this proxy kind is not supported by this version of Kelvantrim; update the app or "
         "choose SOCKS5 or HTTP"},
        {"bad host", proxy("socks5", "-oProxy", 2, "u"), "pw", "validation.invalid_value", "proxy",
         "the proxy host must be a DNS name or an IP address"},
        {"no user name", proxy("socks5", "p.example", 3, nullptr), "pw", "validation.invalid_value",
         "proxy", "this proxy has no user name, so it takes no password"},
        {"no password", proxy("http", "p.example", 4, "u"), "", "validation.invalid_value",
         "password", "a password is required"},
    };
    std::vector<AuditRow> audits;
    for (const auto& c : cases) {
        const auto r =
            call("ssh_proxy_password_save", {{"proxy", c.proxy}, {"password", c.password}});
        ASSERT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.value["code"], c.code) << c.what;
        EXPECT_EQ(r.value["context"]["field"], c.field) << c.what;
        EXPECT_EQ(r.value["message"], c.message) << c.what;
        audits.push_back(
            {"credential.save", "failed", "validation.invalid_value (" + c.field + ")"});
    }
    // A keyring that cannot store is the application's failure, not the operator's.
    keyring->fail_with("the Secret Service is not running");
    const auto r = call("ssh_proxy_password_save",
                        {{"proxy", proxy("socks5", "p.example", 5, "u")}, {"password", "pw"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "internal.unexpected");
    audits.push_back({"credential.save", "failed", "internal.unexpected"});
    keyring->fail_with(std::nullopt);

    EXPECT_TRUE(keyring->items().empty());
    EXPECT_EQ(audit_rows(*state), audits);
    EXPECT_EQ(audit_targets()[2], "socks5 proxy p.example:3");
}

TEST_F(SshKeyCommands, ALockedWorkspaceRefusesEveryCommand) {
    vault::platform::ScopedMemoryKeyring keyring;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".ssh");
    keygen(home / ".ssh/id_ed25519", "ed25519", "me");
    env.set("HOME", home.string());
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"ssh_keys_list", json::object()},
        {"ssh_key_sources", json::object()},
        {"ssh_proxy_password_save",
         {{"proxy", {{"kind", "socks5"}, {"host", "p.example"}, {"port", 1080}, {"username", "u"}}},
          {"password", "pw"}}},
    };
    for (const auto& [name, args] : calls) {
        const auto r = call(name, args);
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value["code"], "app.locked") << name;
    }
    EXPECT_TRUE(keyring->items().empty());
}

}  // namespace
}  // namespace klv::test
