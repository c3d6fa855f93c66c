// The dependency report: against a search path of fake programs (fake `ssh -V` banners), against
// this machine's own programs, and with a real Secret Service on a private bus.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.hpp"
#include "app/preflight/runtime_preflight.hpp"
#include "os/shell.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

namespace fs = std::filesystem;
using runtime_preflight::DependencyStatus;
using Version = std::pair<std::uint32_t, std::uint32_t>;

const std::string kNotFound = "Not found in PATH. Expected one of: ";
const std::string kNoVersion = "Could not determine the OpenSSH version (`ssh -V`).";
const std::string kSupports =
    " supports SSH_ASKPASS_REQUIRE; background operations answer stored-password, MFA, "
    "passphrase and PIN prompts through Kelvantrim's private askpass channel.";
const std::string kPredates =
    " predates SSH_ASKPASS_REQUIRE (8.4): background prompts reach Kelvantrim only while it runs "
    "without a controlling terminal (started from the desktop, not from a shell).";
const std::string kNoDisplay = "DISPLAY is not set: no X11 or XWayland display in this session.";
const std::string kNoXauth = "xauth was not found in PATH; OpenSSH needs it to forward X11.";

TEST(OpenSshVersion, BannersParseToMajorAndMinor) {
    const std::pair<std::string, std::optional<Version>> cases[] = {
        {"OpenSSH_9.6p1, OpenSSL 3.0.13 30 Jan 2024", Version{9, 6}},
        {"OpenSSH_for_Windows_8.1p1, LibreSSL 3.0.2", Version{8, 1}},
        {"OpenSSH_for_Windows_for_Windows_7.7p1", Version{7, 7}},
        {"warning: something\nOpenSSH_8.3p1 Ubuntu", Version{8, 3}},
        {"OpenSSH_10.0", Version{10, 0}},
        {"OpenSSH_9\u00e96", Version{9, 6}},  // one character, however many bytes
        {"OpenSSH_4294967295.4294967295", Version{4294967295u, 4294967295u}},
        {"OpenSSH_4294967296.1", std::nullopt},
        {"OpenSSH_9", std::nullopt},
        {"OpenSSH_9.", std::nullopt},
        {"OpenSSH_9..1", std::nullopt},
        {"OpenSSH_.9", std::nullopt},
        {"OpenSSH_", std::nullopt},
        {"openssh_9.6", std::nullopt},
        {"Dropbear 2022.83", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [banner, expected] : cases)
        EXPECT_EQ(runtime_preflight::parse_openssh_version(banner), expected) << banner;
}

TEST(OpenSshVersion, AskpassRequireStartsAtEightFour) {
    const std::pair<Version, bool> cases[] = {
        {{8, 4}, true}, {{8, 3}, false}, {{9, 0}, true}, {{7, 9}, false}, {{10, 0}, true}};
    for (const auto& [version, expected] : cases)
        EXPECT_EQ(runtime_preflight::supports_askpass_require(version), expected)
            << version.first << "." << version.second;
}

// A search path that holds only the fake programs a test writes.
class FakePath : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = fs::canonical(dir_.path()).string() + "/bin";
        fs::create_directory(bin_);
        env_.set("PATH", bin_).set("DISPLAY", std::nullopt);
    }

    // A program that uses only shell built-ins (nothing else is on PATH).
    void program(const std::string& name, const std::string& body = "exit 0") const {
        write_file(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    void fake_ssh(const std::string& banner) const {
        program("ssh", "printf '%s\\n' '" + banner + "' >&2\nexit 255");
    }
    void openssh_tools() const {
        for (const char* name : {"scp", "ssh-keyscan", "ssh-keygen"})
            program(name);
    }
    std::string found(const std::string& name) const { return name + ": " + bin_ + "/" + name; }

    static const DependencyStatus& row(const runtime_preflight::RuntimePreflightReport& report,
                                       const std::string& id) {
        for (const auto& r : report.dependencies)
            if (r.id == id) return r;
        ADD_FAILURE() << "no row " << id;
        static const DependencyStatus none;
        return none;
    }

    TempDir dir_;
    std::string bin_;
    ScopedEnv env_;
};

TEST_F(FakePath, BannerIsStandardErrorThenOutputWhateverTheExitStatus) {
    program("ssh", "printf 'out\\377put'\nprintf 'OpenSSH_9.6p1 err\\n' >&2\nexit 3");
    EXPECT_EQ(runtime_preflight::openssh_client_banner(),
              std::optional<std::string>("OpenSSH_9.6p1 err\nout\uFFFDput"));
    EXPECT_EQ(runtime_preflight::openssh_client_version(), (std::optional<Version>{{9, 6}}));
}

TEST_F(FakePath, LongBannerOnBothStreamsIsReadWhole) {
    // More than a pipe holds on each stream, written alternately: reading one stream to its end
    // before the other would never finish.
    program("ssh",
            "i=0\nwhile [ $i -lt 1500 ]; do\n"
            "  printf '%0100d' 0\n  printf '%0100d' 1 >&2\n  i=$((i+1))\ndone\n"
            "printf 'OpenSSH_8.9p1' >&2");
    const auto banner = runtime_preflight::openssh_client_banner();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->size(), 300000u + 13u);
    EXPECT_EQ(banner->find("OpenSSH_8.9p1"), 150000u);
    EXPECT_EQ(runtime_preflight::openssh_client_version(), (std::optional<Version>{{8, 9}}));
}

TEST_F(FakePath, NoSshMeansNoBannerAndAReportThatIsNotReady) {
    EXPECT_EQ(runtime_preflight::openssh_client_banner(), std::nullopt);
    const auto report = runtime_preflight::collect();
    EXPECT_FALSE(report.ready);
    ASSERT_EQ(report.dependencies.size(), 11u);
    const std::pair<const char*, std::string> expected[] = {
        {"ssh", kNotFound + "ssh"},
        {"scp", kNotFound + "scp"},
        {"ssh-keyscan", kNotFound + "ssh-keyscan"},
        {"ssh-keygen", kNotFound + "ssh-keygen"},
        {"sshpass", kNoVersion},
        {"curl", kNotFound + "curl"},
        {"freerdp", kNotFound + "xfreerdp3, xfreerdp"},
        {"vnc", kNotFound + "vncviewer, vinagre, remmina, gvncviewer, xtigervncviewer"},
        {"x11", kNoDisplay},
        {"mosh", kNotFound + "mosh"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(report.dependencies[i].id, expected[i].first);
        EXPECT_FALSE(report.dependencies[i].available);
        EXPECT_EQ(report.dependencies[i].detail, expected[i].second);
    }
}

TEST_F(FakePath, EveryRowInOrderWithAnOldOpenSsh) {
    fake_ssh("OpenSSH_8.3p1 Ubuntu-1ubuntu0.1, OpenSSL 1.1.1f  31 Mar 2020");
    openssh_tools();
    for (const char* name :
         {"curl", "xfreerdp", "xfreerdp3", "remmina", "xtigervncviewer", "mosh", "xauth"})
        program(name);
    env_.set("DISPLAY", ":7.0");
    const auto report = runtime_preflight::collect();
    const std::vector<DependencyStatus> expected = {
        {"ssh", "OpenSSH client", true, true, found("ssh")},
        {"scp", "OpenSSH SCP", true, true, found("scp")},
        {"ssh-keyscan", "OpenSSH host-key scanner", true, true, found("ssh-keyscan")},
        {"ssh-keygen", "OpenSSH fingerprint tool", true, true, found("ssh-keygen")},
        {"sshpass", "SSH password helper (askpass)", false, true, "OpenSSH 8.3" + kPredates},
        {"curl", "curl (legacy FTP)", false, true, found("curl")},
        {"freerdp", "FreeRDP", false, true, found("xfreerdp3")},
        {"vnc", "VNC viewer", false, true, found("remmina")},
        {"x11", "X server (X11 forwarding)", false, true,
         "DISPLAY=:7.0, xauth: " + bin_ + "/xauth"},
        {"mosh", "Mosh client (optional terminal transport)", false, true, found("mosh")},
        {"keyring", "OS keyring / Secret Service", false, true, "Keyring backend is reachable."},
    };
    EXPECT_TRUE(report.ready);
    EXPECT_EQ(report.dependencies, expected);
}

TEST_F(FakePath, ReadinessDependsOnlyOnTheRequiredRows) {
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        std::string banner;
        bool ready;
        std::string askpass_detail;
    } cases[] = {
        {"all four tools, new client",
         {"scp", "ssh-keyscan", "ssh-keygen"},
         "OpenSSH_9.6p1, OpenSSL 3.0.13",
         true,
         "OpenSSH 9.6" + kSupports},
        {"unreadable version is not required",
         {"scp", "ssh-keyscan", "ssh-keygen"},
         "something else entirely",
         true,
         kNoVersion},
        {"scp missing",
         {"ssh-keyscan", "ssh-keygen"},
         "OpenSSH_8.4p1",
         false,
         "OpenSSH 8.4" + kSupports},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other;
        const auto bin = fs::canonical(other.path()).string();
        write_file(bin + "/ssh", "#!/bin/sh\nprintf '%s' '" + c.banner + "' >&2\n", 0755);
        for (const auto& p : c.programs)
            write_file(bin + "/" + p, "#!/bin/sh\n", 0755);
        ScopedEnv path;
        path.set("PATH", bin);
        const auto report = runtime_preflight::collect();
        EXPECT_EQ(report.ready, c.ready);
        EXPECT_EQ(row(report, "sshpass").available, c.askpass_detail != kNoVersion);
        EXPECT_EQ(row(report, "sshpass").detail, c.askpass_detail);
    }
}

TEST_F(FakePath, ProgramRowTakesTheFirstNameFound) {
    struct Case {
        std::vector<std::string> installed;
        std::vector<std::string> looked_for;
        std::optional<std::string> winner;
    } cases[] = {
        {{"remmina"}, {"vncviewer", "vinagre", "remmina", "gvncviewer"}, "remmina"},
        {{"gvncviewer", "vinagre"}, {"vncviewer", "vinagre", "remmina", "gvncviewer"}, "vinagre"},
        {{"xfreerdp"}, {"xfreerdp3", "xfreerdp"}, "xfreerdp"},
        {{}, {"xfreerdp3", "xfreerdp"}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir other;
        const auto bin = fs::canonical(other.path()).string();
        for (const auto& p : c.installed)
            write_file(bin + "/" + p, "#!/bin/sh\n", 0755);
        ScopedEnv path;
        path.set("PATH", bin);
        const auto r = runtime_preflight::binary("id", "Label", true, c.looked_for);
        EXPECT_EQ(r.id, "id");
        EXPECT_EQ(r.label, "Label");
        EXPECT_TRUE(r.required);
        EXPECT_EQ(r.available, c.winner.has_value());
        if (c.winner) {
            EXPECT_EQ(r.detail, *c.winner + ": " + bin + "/" + *c.winner);
        } else {
            EXPECT_EQ(r.detail, kNotFound + "xfreerdp3, xfreerdp");
        }
    }
}

TEST_F(FakePath, X11RowNeedsADisplayAndXauth) {
    struct Case {
        std::optional<std::string> display;
        bool xauth;
        bool available;
        std::string detail;
    } cases[] = {
        {std::nullopt, true, false, kNoDisplay},
        {"", true, false, kNoDisplay},
        {"  \t ", true, false, kNoDisplay},
        {"\xff:0", true, false, kNoDisplay},
        {":0", false, false, kNoXauth},
        {" :1 ", true, true, "DISPLAY= :1 , xauth: {bin}/xauth"},
        {"localhost:10.0", true, true, "DISPLAY=localhost:10.0, xauth: {bin}/xauth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.value_or("(unset)"));
        fs::remove(bin_ + "/xauth");
        if (c.xauth) program("xauth");
        env_.set("DISPLAY", c.display);
        auto detail = c.detail;
        if (const auto at = detail.find("{bin}"); at != std::string::npos)
            detail.replace(at, 5, bin_);
        const auto report = runtime_preflight::collect();
        EXPECT_EQ(row(report, "x11").available, c.available);
        EXPECT_EQ(row(report, "x11").detail, detail);
        EXPECT_FALSE(row(report, "x11").required);
    }
}

TEST_F(FakePath, StartupCheckWarnsAboutEachMissingRequiredProgram) {
    openssh_tools();
    fs::remove(bin_ + "/scp");
    const auto home = fs::canonical(dir_.path()).string();
    const auto result =
        run_process({KLV_ENV_PROBE, "startup-check"}, {.env = {{"PATH", bin_},
                                                               {"HOME", home},
                                                               {"XDG_DATA_HOME", home + "/data"},
                                                               {"XDG_STATE_HOME", home + "/state"},
                                                               {"TMPDIR", home}}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto at = result.out.find("STARTUP_LOG=");
    ASSERT_NE(at, std::string::npos) << result.out;
    auto log_file = result.out.substr(at + 12);
    log_file.erase(log_file.find('\n'));
    ASSERT_EQ(log_file.rfind(home, 0), 0u) << log_file;
    const auto log = read_file(log_file);
    for (const std::string& line :
         {"runtime preflight: missing required dependency OpenSSH client: " + kNotFound + "ssh",
          "runtime preflight: missing required dependency OpenSSH SCP: " + kNotFound + "scp"}) {
        EXPECT_NE(log.find("WARN  " + line + "\n"), std::string::npos) << line << "\n" << log;
        EXPECT_NE(result.err.find(line), std::string::npos) << "warnings also reach stderr";
    }
    EXPECT_EQ(log.find("ssh-keygen"), std::string::npos) << log;
    EXPECT_EQ(log.find("Mosh"), std::string::npos) << "optional rows are not warned about";
    EXPECT_NE(log.find("INFO  runtime preflight finished (core dependencies ready: false, +0 ms "
                       "since launch)\n"),
              std::string::npos)
        << log;
}

TEST_F(FakePath, CommandAnswersWithTheReportAsJson) {
    fake_ssh("OpenSSH_9.6p1");
    openssh_tools();
    dispatch::CommandTable table;
    runtime_preflight::register_commands(table);
    const auto* handler = table.find("runtime_preflight");
    ASSERT_NE(handler, nullptr);
    dispatch::StateRegistry states;
    const auto args = nlohmann::json::object();
    const auto outcome = (*handler)({"runtime_preflight", args, "main", states});
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json.rfind("{\"ready\":true,\"dependencies\":[{\"id\":\"ssh\",\"label\":"
                                 "\"OpenSSH client\",\"required\":true,\"available\":true,"
                                 "\"detail\":\"ssh: " +
                                     bin_ + "/ssh\"},",
                                 0),
              0u)
        << outcome.json;
    const auto value = nlohmann::json::parse(outcome.json);
    ASSERT_EQ(value.at("dependencies").size(), 11u);
    for (const auto& r : value.at("dependencies")) {
        std::vector<std::string> keys;
        for (const auto& [key, _] : r.items())
            keys.push_back(key);
        // nlohmann sorts object keys; the order itself is checked on the text above.
        EXPECT_EQ(keys.size(), 5u);
    }
    EXPECT_EQ(value["dependencies"][4]["detail"], "OpenSSH 9.6" + kSupports);
}

TEST(Keyring, ProbeReadsWithoutWritingAndMasksWhatItRead) {
    auto& peer = SecretServiceEnvironment::peer();
    const auto service =
        vault::platform::item_spec(runtime_preflight::kKeyringProbeReference).service;
    const std::string probe(runtime_preflight::kKeyringProbeReference);
    const auto search = [&] {
        const auto r = peer.secret_tool({"search", "--all", "service", service, "username", probe});
        return r.out + r.err;
    };
    // No entry: reachable, and nothing was created.
    auto report = runtime_preflight::collect();
    EXPECT_TRUE(report.dependencies.back().available);
    EXPECT_EQ(report.dependencies.back().detail, "Keyring backend is reachable.");
    EXPECT_EQ(search().find(probe), std::string::npos) << search();

    // A value left there by anyone is read, and from then on masked.
    ASSERT_EQ(peer.secret_tool({"store", "--label=probe", "service", service, "username", probe,
                                "target", "default"},
                               "probe-value-1234")
                  .exit_code,
              0);
    redaction::testing::reset();
    EXPECT_EQ(redaction::redact("probe-value-1234"), "probe-value-1234");
    report = runtime_preflight::collect();
    EXPECT_EQ(report.dependencies.back().detail, "Keyring backend is reachable.");
    EXPECT_EQ(redaction::redact("probe-value-1234"), std::string(redaction::kMask));
    EXPECT_NE(search().find(probe), std::string::npos) << "the probe never deletes";
    redaction::testing::reset();
}

TEST(ThisMachine, RowsMatchWhatIsInstalled) {
    const auto report = runtime_preflight::collect();
    ASSERT_EQ(report.dependencies.size(), 11u);
    const std::pair<const char*, std::vector<std::string>> programs[] = {
        {"ssh", {"ssh"}},
        {"scp", {"scp"}},
        {"ssh-keyscan", {"ssh-keyscan"}},
        {"ssh-keygen", {"ssh-keygen"}},
        {"curl", {"curl"}},
        {"freerdp", {"xfreerdp3", "xfreerdp"}},
        {"vnc", {"vncviewer", "vinagre", "remmina", "gvncviewer", "xtigervncviewer"}},
        {"mosh", {"mosh"}},
    };
    bool ready = true;
    for (const auto& [id, names] : programs) {
        SCOPED_TRACE(id);
        const DependencyStatus* r = nullptr;
        for (const auto& d : report.dependencies)
            if (d.id == id) r = &d;
        ASSERT_NE(r, nullptr);
        std::optional<std::string> expected;
        for (const auto& n : names)
            if (const auto p = platform::find_in_path(n); p && !expected)
                expected = n + ": " + p->string();
        EXPECT_EQ(r->available, expected.has_value());
        if (expected) {
            EXPECT_EQ(r->detail, *expected);
        }
        if (r->required && !r->available) ready = false;
    }
    EXPECT_EQ(report.ready, ready);
    // The real client's banner, read here by another route.
    if (platform::find_in_path("ssh")) {
        const auto real = run_process({platform::find_in_path("ssh")->string(), "-V"});
        const auto version = runtime_preflight::parse_openssh_version(real.err + real.out);
        ASSERT_TRUE(version) << real.err;
        EXPECT_EQ(runtime_preflight::openssh_client_version(), version);
        EXPECT_TRUE(report.dependencies[4].available);
        EXPECT_EQ(report.dependencies[4].detail.rfind(
                      fmt::format("OpenSSH {}.{} ", version->first, version->second), 0),
                  0u);
    }
}

}  // namespace
}  // namespace klv::test
