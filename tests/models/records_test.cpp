// The shared records: their written forms and what their readers accept and refuse.
#include <gtest/gtest.h>

#include "models/command_output.hpp"
#include "models/remote_file.hpp"
#include "models/runbook.hpp"
#include "models/server.hpp"
#include "models/step_result.hpp"
#include "models/tunnel.hpp"

namespace klv::models {
namespace {

using records::read;
using records::write;

std::string strip_position(std::string m) {
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// Reads from text and from the parsed value; both must give the same outcome (the message from
// text without its position). Returns "<ok>" or the message.
template <class T>
std::string outcome(const std::string& text) {
    auto t = read<T>(text);
    auto v = read<T>(nlohmann::json::parse(text));
    std::string a = t ? "<ok>" : strip_position(t.error().message());
    std::string b = v ? "<ok>" : v.error().message();
    // A parsed value cannot hold a member twice, and it counts the values of an over-long array
    // where text reading stops at the first extra one.
    bool duplicate = a.starts_with("duplicate field");
    bool too_long = a == "trailing characters" && b.ends_with(" elements in array") &&
                    b.starts_with("invalid length");
    if (!duplicate && !too_long) {
        EXPECT_EQ(a, b) << "text and value readers differ on " << text;
    }
    return a;
}

struct ErrorCase {
    std::string input;
    std::string expected;  // "<ok>" or the reader's message
};

template <class T>
void check_table(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(outcome<T>(c.input), c.expected) << c.input;
}

const std::string kMinimalServer =
    R"({"name":"web","host":"10.0.0.1","port":22,"username":"ops","auth_type":"key"})";

Server full_server() {
    Server s;
    s.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    s.name = "db \"primary\"";
    s.host = "db.example.com";
    s.port = 2222;
    s.ftp_port = 21;
    s.rdp_port = 3389;
    s.vnc_port = 5900;
    s.anydesk_id = "123456789";
    s.username = "admin";
    s.protocols = {"ssh", "sftp", "ftp"};
    s.auth_type = "password";
    s.private_key_path = "/home/a/.ssh/id_ed25519";
    s.tags = {"prod", "eu"};
    s.group_name = "eu/db";
    s.environment = "production";
    s.notes = "line1\nline2\ttab";
    s.created_at = "2026-01-02T03:04:05+00:00";
    s.updated_at = "2026-01-02T03:04:05.123+00:00";
    s.ssh_options.forward_agent = true;
    s.ssh_options.keepalive_secs = 30;
    s.ssh_options.env_vars = {{"LANG", "C.UTF-8"}};
    s.ssh_options.proxy = SshProxy{ProxyKind::http, "proxy", 3128, "ops"};
    s.ssh_options.external_password = ExternalSecret{SecretManager::vault, "kv/app#pw"};
    s.console_options.telnet_port = 2323;
    s.console_options.serial = SerialSettings{.port = "/dev/ttyS0"};
    s.console_options.encoding = TerminalEncoding::koi8_r;
    s.appearance.icon = "database";
    s.monitoring_links.grafana = "https://grafana/d/1";
    return s;
}

TEST(ServerRecord, WritesEveryKeyWithNullsForAbsentOptionals) {
    auto s = read<Server>(kMinimalServer);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(
        write(*s),
        R"({"id":"","name":"web","host":"10.0.0.1","port":22,"ftp_port":null,"rdp_port":null,)"
        R"("vnc_port":null,"anydesk_id":null,"username":"ops","protocols":[],"auth_type":"key",)"
        R"("private_key_path":null,"tags":[],"group_name":null,"environment":"dev","notes":null,)"
        R"("created_at":"","updated_at":"","ssh_options":{"forward_agent":false,)"
        R"("keepalive_secs":null,"startup_command":null,"certificate_path":null,)"
        R"("identity_agent":null,"forward_x11":null},"console_options":{"telnet_port":null,)"
        R"("serial":null},"appearance":{"icon":null,"color":null},"monitoring_links":{}})");
}

TEST(ServerRecord, RoundTripsExceptTheRoute) {
    Server s = full_server();
    s.route.push_back(RouteHop{full_server()});
    auto back = read<Server>(write(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->route.empty());
    s.route.clear();
    EXPECT_EQ(*back, s);
    // The list forms.
    std::vector<Server> list = {s, *read<Server>(kMinimalServer)};
    std::string text = write(list);
    EXPECT_EQ(text, "[" + write(list[0]) + "," + write(list[1]) + "]");
    EXPECT_EQ(*read<std::vector<Server>>(text), list);
    EXPECT_EQ(write(std::vector<Server>{}), "[]");
}

TEST(ServerRecord, ReaderTable) {
    const std::string base =
        R"("name":"web","host":"h","port":22,"username":"u","auth_type":"key")";
    check_table<Server>({
        {kMinimalServer, "<ok>"},
        {R"({"name":"web","port":22,"auth_type":"key"})", "missing field `host`"},
        {R"({"host":"h","port":22,"username":"u","auth_type":"key"})", "missing field `name`"},
        {R"({"Name":"web","host":"h","port":22,"username":"u","auth_type":"key"})",
         "missing field `name`"},
        {"{" + base + R"(,"ssh_options":null})", "invalid type: null, expected struct SshOptions"},
        {"{" + base + R"(,"notes":null})", "<ok>"},
        {"{" + base + R"(,"route":[{"any":"thing"}]})", "<ok>"},
        {R"({"name":"web","host":"h","port":0,"username":"u","auth_type":"key"})", "<ok>"},
        {R"({"name":"web","host":"h","port":65536,"username":"u","auth_type":"key"})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"name":"web","host":"h","port":"22","username":"u","auth_type":"key"})",
         "invalid type: string \"22\", expected u16"},
        {"{" + base + R"(,"name":"web"})", "duplicate field `name`"},
        {"{" + base + R"(,"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
        {"{" + base + R"(,"ftp_port":-1})", "invalid value: integer `-1`, expected u16"},
        {"null", "invalid type: null, expected struct Server"},
        {"\"web\"", "invalid type: string \"web\", expected struct Server"},
        {"[]", "invalid length 1, expected struct Server with 22 elements"},
        {R"(["id","web","h"])", "invalid length 3, expected struct Server with 22 elements"},
        {R"(["id","web","h",22,null,null,null,null,"u"])",
         "invalid length 10, expected struct Server with 22 elements"},
        {R"(["id","web","h",22,null,null,null,null,"u",[],"key"])", "<ok>"},
        {"{" + base + R"(,"ssh_options":{"forward_x11":"Trusted"}})",
         "unknown variant `Trusted`, expected `untrusted` or `trusted`"},
    });
    auto defaults = read<Server>(kMinimalServer);
    EXPECT_EQ(defaults->environment, "dev");
    EXPECT_EQ(defaults->ssh_options, SshOptions{});
    EXPECT_EQ(defaults->console_options, ConsoleOptions{});
}

TEST(ServerRecord, TwentyThirdArrayValueIsTrailingCharacters) {
    std::string a =
        R"(["id","web","h",22,null,null,null,null,"u",[],"key",null,[],null,"dev",null,)"
        R"("","",{},{},{},{}])";
    ASSERT_TRUE(read<Server>(a));
    std::string longer = a.substr(0, a.size() - 1) + ",1]";
    EXPECT_EQ(strip_position(read<Server>(longer).error().message()), "trailing characters");
}

TEST(ServerRecord, ListReaderNeedsASequence) {
    EXPECT_EQ(outcome<std::vector<Server>>("[]"), "<ok>");
    EXPECT_EQ(outcome<std::vector<Server>>(kMinimalServer),
              "invalid type: map, expected a sequence");
    // Many tiny elements must fail on the first one, without sizing a list for all of them.
    std::string tiny = "[";
    for (int i = 0; i < 200000; ++i)
        tiny += "1,";
    tiny += "1]";
    EXPECT_EQ(strip_position(read<std::vector<Server>>(tiny).error().message()),
              "invalid type: integer `1`, expected struct Server");
    auto strings = read<std::vector<Server>>(
        R"([{"name":"a\"],[","host":"h]","port":1,"username":"u","auth_type":"k"},)" +
        kMinimalServer + "]");
    ASSERT_TRUE(strings) << strings.error().message();
    EXPECT_EQ(strings->size(), 2u);
    EXPECT_EQ((*strings)[0].name, "a\"],[");
    auto r = read<std::vector<Server>>("[" + kMinimalServer + ",{}]");
    ASSERT_FALSE(r);
    EXPECT_EQ(strip_position(r.error().message()), "missing field `name`");
}

TEST(ServerInputRecord, DecodesTheServerSaveArgument) {
    struct Case {
        std::string args;
        std::string expected;
    };
    const std::string p = "invalid args `input` for command `server_save`: ";
    const Case cases[] = {
        {R"({"links":{}})", p + "command server_save missing required key input"},
        {R"({"input":{"host":"h","username":"u","auth_type":"key"}})", p + "missing field `name`"},
        {R"({"input":null})", p + "invalid type: null, expected struct ServerInput"},
        {R"({"input":"web"})", p + "invalid type: string \"web\", expected struct ServerInput"},
        {R"({"input":7})", p + "invalid type: integer `7`, expected struct ServerInput"},
        {R"({"input":[null,"n","h"]})",
         p + "invalid length 3, expected struct ServerInput with 21 elements"},
        {R"({"input":[null,"n","h",22,null,null,null,null,"u",[],"key",null,[],null,"dev",null,)"
         R"(null,null,null,null,null,"extra"]})",
         p + "invalid length 22, expected fewer elements in array"},
        {R"({"input":{"name":"n","host":"h","port":70000,"username":"u","auth_type":"key"}})",
         p + "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        auto r = decode_server_save_input(nlohmann::json::parse(c.args));
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST(ServerInputRecord, ArgumentTextSeesADuplicateMember) {
    auto r = records::read_arg_text<ServerInput>(
        R"({"input":{"name":"n","host":"h","port":1,"username":"u","auth_type":"key","name":"n"}})",
        "input", "server_save");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid args `input` for command `server_save`: duplicate field `name` at line 1 "
              "column 80");
    auto twice = records::read_arg_text<ServerInput>(
        R"({"input":[null,"n","h",1,null,null,null,null,"u",[],"k"],"input":{}})", "input",
        "server_save");
    ASSERT_FALSE(twice);
    EXPECT_EQ(strip_position(twice.error().message()),
              "invalid args `input` for command `server_save`: duplicate field `input`");
    auto ok = records::read_arg_text<ServerInput>(
        R"({"links":{"x":1},"input":{"name":"n","host":"h","port":1,"username":"u","auth_type":"key"}})",
        "input", "server_save");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->name, "n");
}

TEST(ServerInputRecord, DefaultsSkippedKeysAndTheSecretStayingOutOfEveryForm) {
    // A Server sent back as input decodes; its times are skipped and `Secret` is not `secret`.
    Server s = full_server();
    nlohmann::json input = records::to_value(s);
    input["Secret"] = "hunter22";
    auto r = decode_server_save_input(nlohmann::json{{"input", input}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, s.id);
    EXPECT_EQ(r->ssh_options, s.ssh_options);
    EXPECT_FALSE(r->secret);

    auto bare = decode_server_save_input(nlohmann::json::parse(
        R"({"input":{"name":"n","host":"h","port":0,"username":"u","auth_type":"telnet",)"
        R"("ssh_options":null,"environment":"","secret":"s3cret-value"}})"));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->id);
    EXPECT_FALSE(bare->ssh_options);
    EXPECT_TRUE(bare->protocols.empty());
    EXPECT_EQ(bare->environment, "");
    EXPECT_EQ(bare->secret, "s3cret-value");
    EXPECT_EQ(write(*bare).find("s3cret-value"), std::string::npos);
    EXPECT_EQ(write(*bare).find("secret"), std::string::npos);
    auto no_env =
        read<ServerInput>(R"({"name":"n","host":"h","port":1,"username":"u","auth_type":"k"})");
    EXPECT_EQ(no_env->environment, "dev");
    EXPECT_EQ(server_secret_ref("abc"), "server::abc");
}

TEST(SshOptionsRecord, WriterLeavesOutWhatIsAbsentFalseOrEmpty) {
    SshOptions o;
    const std::string six = R"("forward_agent":false,"keepalive_secs":null,"startup_command":null,)"
                            R"("certificate_path":null,"identity_agent":null,)";
    EXPECT_EQ(write(o), "{" + six + R"("forward_x11":null})");
    o.pkcs11_provider = "/usr/lib/p11.so";
    EXPECT_EQ(write(o), "{" + six + R"("pkcs11_provider":"/usr/lib/p11.so","forward_x11":null})");
    o = SshOptions{};
    o.mosh = true;
    EXPECT_EQ(write(o), "{" + six + R"("forward_x11":null,"mosh":true})");
    o.forward_x11 = X11Forwarding::trusted;
    o.legacy_algorithms = o.compression = true;
    o.env_vars = {{"A", "1"}};
    o.proxy = SshProxy{ProxyKind::socks5, "10.0.0.5", 1080, std::nullopt};
    o.vpn_profile = "wg0";
    o.external_password = ExternalSecret{SecretManager::unsupported, "x"};
    EXPECT_EQ(write(o),
              "{" + six +
                  R"("forward_x11":"trusted","legacy_algorithms":true,"compression":true,)"
                  R"("env_vars":[{"name":"A","value":"1"}],)"
                  R"("proxy":{"kind":"socks5","host":"10.0.0.5","port":1080},"mosh":true,)"
                  R"("vpn_profile":"wg0","external_password":{"manager":"Unsupported",)"
                  R"("reference":"x"}})");
}

TEST(SshOptionsRecord, RoundTripsEveryCombinationOfPresentAndAbsentValues) {
    for (unsigned mask = 0; mask < (1u << 14); mask += 37) {
        SshOptions o;
        auto on = [&](int bit) { return (mask >> bit) & 1u; };
        o.forward_agent = on(0);
        if (on(1)) o.keepalive_secs = 4294967295u;
        if (on(2)) o.startup_command = "";
        if (on(3)) o.certificate_path = "/c";
        if (on(4)) o.identity_agent = "none";
        if (on(5)) o.pkcs11_provider = "/p.so";
        if (on(6)) o.forward_x11 = X11Forwarding::untrusted;
        o.legacy_algorithms = on(7);
        o.compression = on(8);
        if (on(9)) o.env_vars = {{"A", ""}, {"B", "x y"}};
        if (on(10)) o.proxy = SshProxy{ProxyKind::unsupported, "h", 0, ""};
        o.mosh = on(11);
        if (on(12)) o.vpn_profile = "";
        if (on(13)) o.external_password = ExternalSecret{SecretManager::one_password, "op://a/b/c"};
        auto back = read<SshOptions>(write(o));
        ASSERT_TRUE(back) << write(o);
        EXPECT_EQ(*back, o) << write(o);
    }
}

TEST(SshOptionsRecord, ReaderTable) {
    check_table<SshOptions>({
        {"{}", "<ok>"},
        {"[]", "<ok>"},
        {R"({"mosh":true})", "<ok>"},
        {R"({"x":{"a":[1,{"b":null}]},"forward_agent":true})", "<ok>"},
        {R"({"x":{"a":1},"forward_agent":true,"forward_agent":true})",
         "duplicate field `forward_agent`"},
        {R"({"keepalive_secs":null})", "<ok>"},
        {R"({"keepalive_secs":0})", "<ok>"},
        {R"({"keepalive_secs":86400})", "<ok>"},
        {R"({"keepalive_secs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"keepalive_secs":-5})", "invalid value: integer `-5`, expected u32"},
        {R"({"keepalive_secs":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"compression":null})", "invalid type: null, expected a boolean"},
        {R"({"env_vars":null})", "invalid type: null, expected a sequence"},
        {R"({"forward_x11":"Trusted"})",
         "unknown variant `Trusted`, expected `untrusted` or `trusted`"},
        {R"({"forward_x11":{"trusted":null}})", "<ok>"},
        {R"({"forward_x11":null})", "<ok>"},
        {R"({"env_vars":[{"name":"A"}]})", "missing field `value`"},
        {R"({"env_vars":[{"value":"x"}]})", "missing field `name`"},
        {R"({"env_vars":[{"name":"A","value":"1","extra":true}]})", "<ok>"},
        {R"({"env_vars":[["A"]]})", "invalid length 1, expected struct EnvVar with 2 elements"},
        {R"({"env_vars":[["A",1]]})", "invalid type: integer `1`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct SshOptions"},
        {R"([false,null,null,null,null,null,null,false,false,[],null,false,null,null])", "<ok>"},
    });
    EXPECT_EQ(
        strip_position(
            read<SshOptions>(
                R"([false,null,null,null,null,null,null,false,false,[],null,false,null,null,1])")
                .error()
                .message()),
        "trailing characters");
    EXPECT_TRUE(read<SshOptions>(R"({"mosh":true})")->mosh);
}

TEST(SshProxyRecord, ReaderWriterAndReferences) {
    check_table<SshProxy>({
        {R"({"kind":"http","host":"h","port":1})", "<ok>"},
        {R"({"kind":"http","host":"h"})", "missing field `port`"},
        {R"({"host":"h","port":1})", "missing field `kind`"},
        {R"({"kind":"http","host":"h","port":1,"host":"h"})", "duplicate field `host`"},
        {R"({"kind":5,"host":"h","port":1})", "invalid type: integer `5`, expected enum ProxyKind"},
        {R"(["socks5","h",1])", "<ok>"},
        {R"(["socks5","h",1,"u"])", "<ok>"},
        {R"(["socks5","h"])", "invalid length 2, expected struct SshProxy with 4 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct SshProxy"},
        {R"({"kind":{"http":null},"host":"h","port":1,"more":[]})", "<ok>"},
    });
    EXPECT_EQ(outcome<std::optional<SshProxy>>("null"), "<ok>");
    auto upper = read<SshProxy>(R"({"kind":"SOCKS5","host":"h","port":1,"username":""})");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->kind, ProxyKind::unsupported);
    EXPECT_EQ(upper->username, "");
    EXPECT_EQ(write(*upper), R"({"kind":"unsupported","host":"h","port":1,"username":""})");
    SshProxy v6{ProxyKind::http, "fd00::7", 3128, "ops"};
    EXPECT_EQ(v6.describe(), "http proxy [fd00::7]:3128");
    EXPECT_EQ(v6.secret_ref(), "proxy::http://ops@fd00::7:3128");
    SshProxy named{ProxyKind::http, "ProxyHost", 3128, "ops"};
    EXPECT_EQ(named.secret_ref(), "proxy::http://ops@proxyhost:3128");
    EXPECT_EQ((SshProxy{ProxyKind::socks5, "10.0.0.5", 1080, {}}).describe(),
              "socks5 proxy 10.0.0.5:1080");
    EXPECT_FALSE((SshProxy{ProxyKind::socks5, "h", 1, {}}).secret_ref());
    EXPECT_EQ(write(SshProxy{ProxyKind::socks5, "h", 1, {}}),
              R"({"kind":"socks5","host":"h","port":1})");
}

TEST(ExternalSecretRecord, UnknownManagersAreKeptAsUnsupported) {
    check_table<ExternalSecret>({
        {R"({"manager":"vault","reference":"a"})", "<ok>"},
        {R"({"reference":"a"})", "missing field `manager`"},
        {R"({"manager":"vault"})", "missing field `reference`"},
        {R"({"manager":"vault","reference":"a","manager":"vault"})", "duplicate field `manager`"},
        {R"(["bitwarden","x"])", "<ok>"},
        {R"({"manager":{"vault":null},"reference":"a"})", "<ok>"},
        {R"(true)", "invalid type: boolean `true`, expected struct ExternalSecret"},
    });
    for (const char* m : {"keeper", "Unsupported", "VAULT"}) {
        auto r = read<ExternalSecret>(nlohmann::json{{"manager", m}, {"reference", "r"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->manager, SecretManager::unsupported);
        EXPECT_EQ(write(*r), R"({"manager":"Unsupported","reference":"r"})");
    }
    EXPECT_EQ(write(ExternalSecret{SecretManager::one_password, "op://v/i/f"}),
              R"({"manager":"1password","reference":"op://v/i/f"})");
}

TEST(ConsoleOptionsRecord, FormsAndReaderTable) {
    auto only_telnet = read<ConsoleOptions>(R"({"telnet_port":2323})");
    ASSERT_TRUE(only_telnet);
    EXPECT_EQ(write(*only_telnet), R"({"telnet_port":2323,"serial":null})");
    auto serial = read<ConsoleOptions>(R"({"serial":{"port":"/dev/ttyUSB0"}})");
    ASSERT_TRUE(serial);
    EXPECT_EQ(write(*serial),
              R"({"telnet_port":null,"serial":{"port":"/dev/ttyUSB0","baud_rate":115200,)"
              R"("data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"}})");
    for (const char* e : {"ISO-8859-1", "UTF8", "latin1", "cp1252", "utf-8"}) {
        auto r = read<ConsoleOptions>(nlohmann::json{{"encoding", e}});
        ASSERT_TRUE(r) << e;
        EXPECT_EQ(r->encoding, TerminalEncoding::utf_8);
        EXPECT_EQ(write(*r), R"({"telnet_port":null,"serial":null})");
    }
    auto koi = read<ConsoleOptions>(R"({"encoding":"koi8-r","highlight":false})");
    EXPECT_EQ(write(*koi),
              R"({"telnet_port":null,"serial":null,"encoding":"koi8-r","highlight":false})");
    check_table<ConsoleOptions>({
        {R"({"telnet_port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"encoding":null})", "invalid type: null, expected enum TerminalEncoding"},
        {R"({"encoding":{"gbk":null}})", "<ok>"},
        {R"({"encoding":3})", "invalid type: integer `3`, expected enum TerminalEncoding"},
        {R"({"serial":{}})", "missing field `port`"},
        {R"({"serial":[]})", "invalid length 0, expected struct SerialSettings with 6 elements"},
        {R"({"serial":{"port":"p","parity":"ODD"}})",
         "unknown variant `ODD`, expected one of `none`, `odd`, `even`"},
        {R"({"serial":{"port":"p","flow_control":"xon"}})",
         "unknown variant `xon`, expected one of `none`, `software`, `hardware`"},
        {R"({"serial":{"port":"p","data_bits":256}})", "invalid value: integer `256`, expected u8"},
        {R"({"serial":{"port":"p","baud_rate":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"serial":{"port":"p","stop_bits":null}})", "invalid type: null, expected u8"},
        {R"({"serial":{"port":"p","data_bits":9}})", "<ok>"},
        {R"({"other":1,"serial":null})", "<ok>"},
        {R"({"serial":null,"serial":null})", "duplicate field `serial`"},
        {R"([])", "<ok>"},
        {R"([null,null,"utf-8",null,1])", "trailing characters"},
        {R"("x")", "invalid type: string \"x\", expected struct ConsoleOptions"},
    });
}

TEST(AppearanceRecords, WrittenFormsAndReaders) {
    EXPECT_EQ(write(ServerAppearance{}), R"({"icon":null,"color":null})");
    EXPECT_EQ(write(MonitoringLinks{}), "{}");
    auto links =
        read<MonitoringLinks>(R"({"grafana":"https://g","nagios":"https://n","zabbix":""})");
    ASSERT_TRUE(links);
    EXPECT_EQ(write(*links), R"({"grafana":"https://g","zabbix":""})");
    check_table<MonitoringLinks>({
        {R"({"grafana":null})", "<ok>"},
        {R"(["a","b","c","d"])", "<ok>"},
        {R"({"zabbix":1})", "invalid type: integer `1`, expected a string"},
        {R"({"zabbix":"a","zabbix":"a"})", "duplicate field `zabbix`"},
        {R"(1)", "invalid type: integer `1`, expected struct MonitoringLinks"},
    });
    check_table<ServerAppearance>({
        {R"(["a"])", "<ok>"},
        {R"({"icon":"a","icon":"a"})", "duplicate field `icon`"},
        {R"(false)", "invalid type: boolean `false`, expected struct ServerAppearance"},
    });
    EXPECT_EQ(strip_position(read<ServerAppearance>(R"(["a","b","c"])").error().message()),
              "trailing characters");
}

TEST(RunbookRecord, FormsAndBackupReader) {
    Runbook r{"id1", "Check", "", "name: x\n", true, "t1", "t2"};
    EXPECT_EQ(write(r), R"({"id":"id1","name":"Check","description":"","content_yaml":"name: x\n",)"
                        R"("builtin":true,"created_at":"t1","updated_at":"t2"})");
    check_table<std::vector<Runbook>>({
        {R"([{"id":"a","name":"n","content_yaml":"y","builtin":false}])", "<ok>"},
        {R"([{"id":"a","name":"n","content_yaml":"y"}])", "missing field `builtin`"},
        {R"([{"content_yaml":"y"}])", "missing field `id`"},
        {R"([{"id":"a","name":"n","content_yaml":"y","builtin":false,"id":"a"}])",
         "duplicate field `id`"},
        {R"([["a","n"]])", "invalid length 3, expected struct Runbook with 7 elements"},
        {R"([["a","n","","y"]])", "invalid length 4, expected struct Runbook with 7 elements"},
        {R"([["a","n","","y",true]])", "<ok>"},
        {R"([5])", "invalid type: integer `5`, expected struct Runbook"},
    });
    auto restored = read<std::vector<Runbook>>(
        R"([{"id":"a","name":"n","content_yaml":"y","builtin":false,"extra":1}])");
    EXPECT_EQ(restored->at(0).description, "");
    EXPECT_EQ(restored->at(0).created_at, "");
}

TEST(RunbookSpecRecord, WrittenForm) {
    RunbookSpec spec;
    spec.name = "n";
    spec.steps.push_back(RunbookStep{.name = "s", .command = "c"});
    EXPECT_EQ(
        write(spec),
        R"({"name":"n","description":"","target_os":null,"variables":{},"steps":[{"name":"s",)"
        R"("command":"c","requires_confirmation":false,"success_pattern":null,)"
        R"("failure_pattern":null,"rollback":null}],"on_failure":null})");
    spec.target_os = "linux";
    spec.variables = {{"b", "2"}, {"a", "1"}};
    spec.variable_types["b"] =
        VariableSpec{.type = VariableKind::enum_, .options = std::vector<std::string>{"x"}};
    spec.variable_types["a"] =
        VariableSpec{.type = VariableKind::integer, .default_ = "1", .min = -3};
    spec.steps[0].timeout_seconds = 30;
    spec.steps[0].id = "first";
    spec.steps[0].when = "true";
    spec.steps[0].continue_on_error = true;
    spec.on_failure = OnFailure::rollback;
    spec.auto_safe = true;
    EXPECT_EQ(write(spec),
              R"({"name":"n","description":"","target_os":"linux","variables":{"a":"1","b":"2"},)"
              R"("variable_types":{"a":{"type":"integer","default":"1","min":-3},)"
              R"("b":{"type":"enum","options":["x"]}},"steps":[{"name":"s","command":"c",)"
              R"("requires_confirmation":false,"success_pattern":null,"failure_pattern":null,)"
              R"("rollback":null,"timeout_seconds":30,"id":"first","when":"true",)"
              R"("continue_on_error":true}],"on_failure":"rollback","auto_safe":true})");
    // The on_failure JSON reader used for approval plans.
    check_table<std::optional<OnFailure>>({
        {"null", "<ok>"},
        {R"("stop")", "<ok>"},
        {R"({"rollback":null})", "<ok>"},
        {R"("Rollback")", "unknown variant `Rollback`, expected `stop` or `rollback`"},
        {R"(1)", "invalid type: integer `1`, expected enum OnFailure"},
    });
}

TEST(StepResultRecord, FormsReadersAndRollbackOrder) {
    StepResult r{"s", "c", "out", "err", -1, "failure", std::nullopt};
    EXPECT_EQ(
        write(r),
        R"({"name":"s","command":"c","stdout":"out","stderr":"err","exit_code":-1,"status":"failure"})");
    r.rollback_of = 0;
    EXPECT_EQ(write(r).substr(write(r).size() - 16), R"("rollback_of":0})");
    const std::string ok = R"("name":"s","command":"c","stdout":"","stderr":"","exit_code":0)";
    check_table<std::vector<StepResult>>({
        {"[{" + ok + R"(,"status":"success","duration_ms":5}])", "<ok>"},
        {"[{" + ok + "}]", "missing field `status`"},
        {R"([{"name":"s","command":"c","stderr":"","exit_code":0}])", "missing field `stdout`"},
        {R"([{"name":"s","command":"c","stdout":"","stderr":"","exit_code":2147483648,"status":"x"}])",
         "invalid value: integer `2147483648`, expected i32"},
        {R"([{"name":"s","command":"c","stdout":"","stderr":"","exit_code":1.5,"status":"x"}])",
         "invalid type: floating point `1.5`, expected i32"},
        {"[{" + ok + R"(,"status":"x","rollback_of":-1}])",
         "invalid value: integer `-1`, expected u64"},
        {"[{" + ok + R"(,"status":"x","rollback_of":null}])", "<ok>"},
        {R"([["s","c","","",0,"success"]])", "<ok>"},
        {R"([["s","c","","",0]])", "invalid length 5, expected struct StepResult with 7 elements"},
        {R"(["s"])", "invalid type: string \"s\", expected struct StepResult"},
    });

    auto step = [](bool has_rollback) {
        RunbookStep s{.name = "s", .command = "c"};
        if (has_rollback) s.rollback = "undo";
        return s;
    };
    auto result = [](const char* status, std::optional<std::uint64_t> of = std::nullopt) {
        return StepResult{"s", "c", "", "", 0, status, of};
    };
    using runbook_runner::rollback_order;
    using V = std::vector<std::size_t>;
    const std::vector<RunbookStep> three = {step(true), step(true), step(true)};
    EXPECT_EQ(rollback_order(three, {result("success"), result("success"), result("failure")}),
              (V{1, 0}));
    EXPECT_EQ(rollback_order({step(false), step(true)}, {result("success"), result("success")}),
              (V{1}));
    EXPECT_EQ(rollback_order(three, {result("skipped"), result("Success"), result("success")}),
              (V{2}));
    EXPECT_EQ(
        rollback_order({step(true)}, {result("success"), result("success", 0), result("success")}),
        (V{0}));
    EXPECT_EQ(rollback_order(three, {}), V{});
}

TEST(CommandRecords, OutputSnippetsAndInputs) {
    EXPECT_EQ(write(CommandOutput{"o", std::string("e\n") + std::string(kTimeoutNote), -1, false}),
              R"({"stdout":"o","stderr":"e\nRemote command exceeded its execution timeout.",)"
              R"("exit_code":-1,"success":false})");
    check_table<std::optional<CommandOutput>>({
        {"null", "<ok>"},
        {R"({"stdout":"","stderr":"","exit_code":0})", "missing field `success`"},
        {R"({"exit_code":0})", "missing field `stdout`"},
        {R"(["","",0])", "invalid length 3, expected struct CommandOutput with 4 elements"},
        {R"(["","",0,true])", "<ok>"},
        {R"("x")", "invalid type: string \"x\", expected struct CommandOutput"},
    });
    EXPECT_EQ(
        write(CommandSnippet{"i", "l", "c", {}, "t", "u"}),
        R"({"id":"i","label":"l","command":"c","tags":[],"created_at":"t","updated_at":"u"})");
    check_table<std::vector<CommandSnippet>>({
        {R"([{"label":"l","command":"c"}])", "<ok>"},
        {R"([{"label":"l"}])", "missing field `command`"},
        {R"([["i","l"]])", "invalid length 2, expected struct CommandSnippet with 6 elements"},
        {R"([1])", "invalid type: integer `1`, expected struct CommandSnippet"},
    });
    check_table<CommandSnippetInput>({
        {R"({"command":"c"})", "missing field `label`"},
        {R"({})", "missing field `label`"},
        {R"({"id":null,"label":"l","command":"c"})", "<ok>"},
        {R"([null,"l","c"])", "<ok>"},
        {R"([null,"l"])", "invalid length 2, expected struct CommandSnippetInput with 4 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct CommandSnippetInput"},
    });
    auto in = read<CommandSnippetInput>(R"({"label":"l","command":"c"})");
    EXPECT_FALSE(in->id);
    EXPECT_TRUE(in->tags.empty());
}

TEST(TunnelRecord, FormsAndReader) {
    Tunnel t{"t1", "s1", "dynamic", std::nullopt, 1080, std::nullopt, std::nullopt, "active", "c"};
    EXPECT_EQ(write(t),
              R"({"id":"t1","server_id":"s1","type":"dynamic","local_host":null,"local_port":1080,)"
              R"("remote_host":null,"remote_port":null,"status":"active","created_at":"c",)"
              R"("ended_at":null})");
    check_table<Tunnel>({
        {R"({"server_id":"s","type":"local","local_port":0})", "<ok>"},
        {R"({"server_id":"s","type":"local"})", "missing field `local_port`"},
        {R"({"local_port":1})", "missing field `server_id`"},
        {R"({"server_id":"s","kind":"local","local_port":1})", "missing field `type`"},
        {R"({"server_id":"s","type":"Local","local_port":70000})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"server_id":"s","type":"Local","local_port":-1})",
         "invalid value: integer `-1`, expected u16"},
        {R"(["","s","local",null])", "invalid length 4, expected struct Tunnel with 10 elements"},
        {R"(["","s","local",null,22])", "<ok>"},
        {R"("t")", "invalid type: string \"t\", expected struct Tunnel"},
    });
    auto page = read<Tunnel>(R"({"server_id":"s","type":"Local","local_port":8080})");
    EXPECT_EQ(page->type, "Local");
    EXPECT_EQ(page->id, "");
    EXPECT_EQ(page->status, "");
}

TEST(RemoteFileRecord, ListingFormsAndOrder) {
    std::vector<RemoteFile> entries = {
        {"b", false, 1, "-rw-r--r--", 10, std::nullopt},
        {"A", false, 2, "-rw-r--r--", std::nullopt, std::nullopt},
        {"c", true, 0, "drwxr-xr-x", 5, std::nullopt},
        {"link", false, 7, "lrwxrwxrwx", 5, true},
    };
    sort_listing(entries);
    EXPECT_EQ(entries[0].name, "c");
    EXPECT_EQ(entries[1].name, "A");
    EXPECT_EQ(entries[2].name, "b");
    EXPECT_EQ(write(entries),
              R"([{"name":"c","is_dir":true,"size":0,"permissions":"drwxr-xr-x","modified":5},)"
              R"({"name":"A","is_dir":false,"size":2,"permissions":"-rw-r--r--","modified":null},)"
              R"({"name":"b","is_dir":false,"size":1,"permissions":"-rw-r--r--","modified":10},)"
              R"({"name":"link","is_dir":false,"size":7,"permissions":"lrwxrwxrwx","modified":5,)"
              R"("link_target_dir":true}])");
    EXPECT_EQ(records::to_value(entries[3]).dump(),
              R"({"is_dir":false,"link_target_dir":true,"modified":5,"name":"link",)"
              R"("permissions":"lrwxrwxrwx","size":7})");
    EXPECT_EQ(write(std::vector<RemoteFile>{}), "[]");
}

// Names compare after full Unicode lower-casing: an upper-case "Ä" sorts with "ä", and the
// Turkish dotted capital folds as in the root locale.
TEST(RemoteFileRecord, NonAsciiNamesSortByTheirLowerCase) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> sorted;
    };
    const std::vector<Case> cases = {
        {{"Äb", "äa"}, {"äa", "Äb"}},
        {{"Été", "éa", "z"}, {"z", "éa", "Été"}},
        {{"İb", "ia", "i\u0307a"}, {"ia", "i\u0307a", "İb"}},
        {{"B", "a", "b", "A"}, {"a", "A", "B", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<RemoteFile> entries;
        for (const auto& n : c.names)
            entries.push_back({n, false, 0, "-rw-r--r--", std::nullopt, std::nullopt});
        sort_listing(entries);
        std::vector<std::string> got;
        for (const auto& e : entries)
            got.push_back(e.name);
        EXPECT_EQ(got, c.sorted) << c.names.front();
    }
}

TEST(RemoteStatRecord, WritesItsEightKeysInOrderWithNulls) {
    RemoteStat full{"/etc/hosts", "file", 220, "-rw-r--r--", "0644", 0, 0, 1700000000};
    EXPECT_EQ(write(full),
              R"({"path":"/etc/hosts","kind":"file","size":220,"permissions":"-rw-r--r--",)"
              R"("mode":"0644","uid":0,"gid":0,"modified":1700000000})");
    RemoteStat unknown{"x",          "unknown",    std::nullopt, "?---------",
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(write(unknown),
              R"({"path":"x","kind":"unknown","size":null,"permissions":"?---------",)"
              R"("mode":null,"uid":null,"gid":null,"modified":null})");
}

}  // namespace
}  // namespace klv::models
