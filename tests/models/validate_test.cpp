// The checks of the shared records and the neighbouring target checks, rule by rule.
#include <gtest/gtest.h>

#include "inventory/host_identity/target.hpp"
#include "models/anydesk_target.hpp"
#include "models/appearance.hpp"
#include "models/console_options.hpp"
#include "models/external_secret.hpp"
#include "models/ssh_options.hpp"
#include "models/ssh_proxy.hpp"
#include "models/vpn_profile.hpp"

namespace klv::models {
namespace {

const std::string kOk = "<ok>";
std::string msg(const std::optional<std::string>& r) {
    return r ? *r : kOk;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(TargetChecks, HostIdentityAnyDeskAndVpn) {
    const std::string host_msg(host_identity::kInvalidHostMessage);
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string expected;
    };
    const Case hosts[] = {
        {"db.example.com", 22, kOk}, {"fe80::1%eth0", 22, kOk}, {"10.0.0.1", 1, kOk},
        {"a_b-c", 65535, kOk},       {"", 22, host_msg},        {"-oProxyCommand", 22, host_msg},
        {" host", 22, host_msg},     {"host ", 22, host_msg},   {"a/b", 22, host_msg},
        {"user@host", 22, host_msg}, {"hé", 22, host_msg},      {"h", 0, "invalid SSH port"},
        {"-", 0, host_msg},
    };
    for (const auto& c : hosts)
        EXPECT_EQ(msg(host_identity::validate_target(c.host, c.port)), c.expected) << c.host;
    const std::string user_msg(host_identity::kInvalidUserMessage);
    EXPECT_EQ(msg(host_identity::validate_target("h", 22, "ops")), kOk);
    for (const char* user : {"-oProxyCommand=x", "", "a b", "a\nb"})
        EXPECT_EQ(msg(host_identity::validate_target("h", 22, user)), user_msg) << user;
    EXPECT_EQ(msg(host_identity::validate_target("-h", 22, "-u")), host_msg);

    const std::string ad(anydesk_adapter::kInvalidTargetMessage);
    const std::pair<std::string, std::string> anydesk[] = {
        {"123456789", kOk},
        {"1234567890", kOk},
        {"name@ad", kOk},
        {"a.b_c-d@x1", kOk},
        {"12345678", ad},
        {"12345678901", ad},
        {"Name@ad", ad},
        {"-x@ad", ad},
        {".x@ad", ad},
        {"x@-ad", ad},
        {"x@ad@b", ad},
        {"@ad", ad},
        {"x@", ad},
        {repeat("a", 25) + "@ad", kOk},
        {repeat("a", 26) + "@ad", ad},
        {"", ad},
    };
    for (const auto& [t, e] : anydesk)
        EXPECT_EQ(msg(anydesk_adapter::validate_target(t)), e) << t;

    const std::string wg(vpn::kInvalidProfileMessage);
    const std::pair<std::string, std::string> vpns[] = {
        {"wg0", kOk}, {"office.vpn", kOk},   {"a=b+c_d-e", kOk}, {repeat("a", 32), kOk},
        {"-wg0", wg}, {repeat("a", 33), wg}, {"wg 0", wg},       {"", wg},
        {"wg/0", wg},
    };
    for (const auto& [n, e] : vpns)
        EXPECT_EQ(msg(vpn::validate_profile(n)), e) << n;
}

TEST(SshProxyCheck, RulesInOrder) {
    const std::string host(kProxyHostMessage), user(kProxyUserMessage);
    auto p = [](ProxyKind k, std::string h, std::uint16_t port, std::optional<std::string> u) {
        return SshProxy{k, std::move(h), port, std::move(u)};
    };
    struct Case {
        SshProxy proxy;
        std::string expected;
    };
    const Case cases[] = {
        {p(ProxyKind::unsupported, "", 0, ""), std::string(kProxyUnsupportedMessage)},
        {p(ProxyKind::socks5, "10.0.0.5", 1080, std::nullopt), kOk},
        {p(ProxyKind::http, "fe80::1", 3128, "ops_user.1"), kOk},
        {p(ProxyKind::http, "h ", 1, {}), host},
        {p(ProxyKind::http, "-h", 1, {}), host},
        {p(ProxyKind::http, "", 1, {}), host},
        {p(ProxyKind::http, "a/b", 1, {}), host},
        {p(ProxyKind::http, "h", 0, {}), host},
        {p(ProxyKind::http, "fe80::1%eth0", 1, {}), host},
        {p(ProxyKind::http, "h", 1, ""), user},
        {p(ProxyKind::http, "h", 1, repeat("a", 255)), kOk},
        {p(ProxyKind::http, "h", 1, repeat("a", 256)), user},
        {p(ProxyKind::http, "h", 1, repeat("é", 127)), kOk},
        {p(ProxyKind::http, "h", 1, repeat("é", 128)), user},
        {p(ProxyKind::http, "h", 1, "a b"), user},
        {p(ProxyKind::http, "h", 1, "a:b"), user},
        {p(ProxyKind::http, "h", 1, "a\tb"), user},
        {p(ProxyKind::http, "h", 1, "-a"), user},
        {p(ProxyKind::http, "h", 1, "a\u00a0b"), user},
        {p(ProxyKind::http, "h", 1, "jürgen"), kOk},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg(c.proxy.validate()), c.expected) << c.proxy.describe();
    for (char bad : std::string("!\"%&':<>\\^`|"))
        EXPECT_EQ(msg(p(ProxyKind::http, "h", 1, std::string("a") + bad).validate()), user) << bad;
}

TEST(ExternalSecretCheck, ManagersAndVaultReferences) {
    using M = SecretManager;
    const std::string line(kSecretReferenceMessage), op(kOnePasswordMessage), bw(kBitwardenMessage),
        vault(kVaultMessage);
    const std::tuple<M, std::string, std::string> cases[] = {
        {M::one_password, "op://Private/Server/password", kOk},
        {M::one_password, "op://Private/Server/login/password", kOk},
        {M::one_password, "op://Private/Server", op},
        {M::one_password, "op://Private//password", op},
        {M::one_password, "op://a/b/c/d/e", op},
        {M::one_password, "OP://a/b/c", op},
        {M::one_password, "Private/Server/password", op},
        {M::bitwarden, "-item", bw},
        {M::bitwarden, "my server login", kOk},
        {M::vault, "secret/data/app", kOk},
        {M::vault, "secret/data/app#", vault},
        {M::vault, "/secret/app", vault},
        {M::vault, "secret//app", vault},
        {M::vault, "secret/../app", vault},
        {M::vault, "#token", vault},
        {M::unsupported, "anything", std::string(kSecretManagerUnsupportedMessage)},
        {M::bitwarden, repeat("é", 512), kOk},
        {M::bitwarden, repeat("é", 513), line},
        {M::bitwarden, " item", line},
        {M::vault, "a\nb", line},
        {M::unsupported, "   ", line},
        {M::bitwarden, "", line},
        {M::bitwarden, "item\u3000", line},
    };
    for (const auto& [m, ref, expected] : cases)
        EXPECT_EQ(msg(ExternalSecret{m, ref}.validate()), expected) << ref;

    auto v = vault_reference("secret/data/app");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->segments, (std::vector<std::string>{"secret", "data", "app"}));
    EXPECT_EQ(v->field, "password");
    EXPECT_EQ(vault_reference("secret/data/app#token")->field, "token");
    EXPECT_EQ(vault_reference("kv/app#a#b")->field, "a#b");
    EXPECT_EQ(vault_reference("kv/./app").error(), vault);
    EXPECT_EQ(vault_reference("").error(), vault);
    // Encoded dots pass the parser; the Vault reader encodes each segment before use.
    EXPECT_EQ(vault_reference("kv/%2e%2e/app")->segments[1], "%2e%2e");
    const std::pair<std::string, std::string> paths[] = {
        {"secret/data/app", "secret/data/app"},
        {"kv/my app/x?y#f", "kv/my%20app/x%3Fy"},
        {"kv/a%2Fb", "kv/a%252Fb"},
        {"kv/é~", "kv/%C3%A9~"},
        {"kv/%2e%2e/app", vault},
        {"kv/%2E/app", vault},
        {"kv/.%2e", vault},
    };
    for (const auto& [ref, expected] : paths) {
        auto p = vault_request_path(*vault_reference(ref));
        EXPECT_EQ(p ? *p : p.error(), expected) << ref;
    }
}

TEST(SshOptionsCheck, RulesInOrder) {
    struct Case {
        std::string label;
        SshOptions options;
        std::string expected;
    };
    auto with = [](auto fn) {
        SshOptions o;
        fn(o);
        return o;
    };
    auto envs = [](std::size_t n, std::string first_name) {
        std::vector<EnvVar> v;
        for (std::size_t i = 0; i < n; ++i)
            v.push_back({"V" + std::to_string(i), "x"});
        if (n) v[0].name = std::move(first_name);
        return v;
    };
    const std::string names =
        "environment variable names are letters, digits and _ (not first), up to 64 characters";
    const std::string pkcs =
        "the PKCS#11 library must be the full path of a .so, .dylib or .dll file on this computer";
    const std::string cert_len = "the certificate file path must be 1 to 4096 characters";
    std::vector<Case> cases = {
        {"default", {}, kOk},
        {"keepalive 4", with([](auto& o) { o.keepalive_secs = 4; }),
         "keepalive must be between 5 and 600 seconds"},
        {"keepalive 601", with([](auto& o) { o.keepalive_secs = 601; }),
         "keepalive must be between 5 and 600 seconds"},
        {"keepalive 5", with([](auto& o) { o.keepalive_secs = 5; }), kOk},
        {"keepalive 600", with([](auto& o) { o.keepalive_secs = 600; }), kOk},
        {"first fault only", with([](auto& o) {
             o.keepalive_secs = 2;
             o.startup_command = "a\nb";
         }),
         "keepalive must be between 5 and 600 seconds"},
        {"1000 wide chars", with([&](auto& o) { o.startup_command = repeat("€", 1000); }), kOk},
        {"1001 chars", with([&](auto& o) { o.startup_command = repeat("a", 1001); }),
         "the startup command is longer than 1000 characters"},
        {"tab", with([](auto& o) { o.startup_command = "a\tb"; }),
         "the startup command must be a single line"},
        {"empty command", with([](auto& o) { o.startup_command = ""; }), kOk},
        {"cert spaces", with([](auto& o) { o.certificate_path = "   "; }), cert_len},
        {"cert leading space", with([](auto& o) { o.certificate_path = " /c"; }), kOk},
        {"cert 4096", with([&](auto& o) { o.certificate_path = repeat("a", 4096); }), kOk},
        {"cert 4097", with([&](auto& o) { o.certificate_path = repeat("a", 4097); }), cert_len},
        {"cert 1500 wide", with([&](auto& o) { o.certificate_path = repeat("€", 1500); }),
         cert_len},
        {"agent quote", with([](auto& o) { o.identity_agent = "/a\"b"; }),
         "the SSH agent path must be a single line without double quotes"},
        {"agent none", with([](auto& o) { o.identity_agent = "none"; }), kOk},
        {"pkcs line", with([](auto& o) { o.pkcs11_provider = "/a\n.so"; }),
         "the PKCS#11 library path must be a single line without double quotes"},
        {"vpn", with([](auto& o) { o.vpn_profile = "-wg0"; }),
         std::string(vpn::kInvalidProfileMessage)},
        {"vpn ok", with([](auto& o) { o.vpn_profile = "office.vpn"; }), kOk},
        {"proxy", with([](auto& o) {
             o.proxy = SshProxy{ProxyKind::unsupported, "h", 1, {}};
         }),
         std::string(kProxyUnsupportedMessage)},
        {"secret", with([](auto& o) {
             o.external_password = ExternalSecret{SecretManager::vault, "a/"};
         }),
         std::string(kVaultMessage)},
        {"32 vars", with([&](auto& o) { o.env_vars = envs(32, "A"); }), kOk},
        {"33 vars", with([&](auto& o) { o.env_vars = envs(33, "1BAD"); }),
         "at most 32 environment variables can be sent"},
        {"A and a", with([](auto& o) {
             o.env_vars = {{"A", ""}, {"a", ""}};
         }),
         kOk},
        {"A twice", with([](auto& o) {
             o.env_vars = {{"A", "1"}, {"A", "2"}};
         }),
         "the environment variable A is set twice"},
        {"A twice, bad value", with([](auto& o) {
             o.env_vars = {{"A", "1"}, {"A", "\\"}};
         }),
         "the value of A must be a single line without quotes or backslashes"},
        {"value spaces", with([](auto& o) {
             o.env_vars = {{"A", "a b"}};
         }),
         kOk},
        {"value 513", with([&](auto& o) {
             o.env_vars = {{"A", repeat("é", 513)}};
         }),
         "the value of A is longer than 512 characters"},
    };
    for (const char* pass :
         {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/libykcs11.so.2",
          "/opt/lib/PKCS11.SO", "C:\\Program Files\\p11.dll", "/opt/lib/pkcs11.so.bak",
          "/Library/p11.dylib"})
        cases.push_back({pass, with([&](auto& o) { o.pkcs11_provider = pass; }), kOk});
    for (const char* fail :
         {"opensc-pkcs11.so", "//server/lib/pkcs11.so", "/opt/lib/", "C:p.dll", "/opt/lib/p11.txt"})
        cases.push_back({fail, with([&](auto& o) { o.pkcs11_provider = fail; }), pkcs});
    for (const char* good : {"_X1", "LC_ALL", "abc"})
        cases.push_back({good, with([&](auto& o) { o.env_vars = {{good, "v"}}; }), kOk});
    for (std::string bad :
         {std::string("1ABC"), std::string("MY-VAR"), std::string(""), repeat("A", 65)})
        cases.push_back({"name " + bad, with([&](auto& o) { o.env_vars = {{bad, "v"}}; }), names});
    cases.push_back({"64 letters", with([&](auto& o) {
                         o.env_vars = {{repeat("A", 64), "v"}};
                     }),
                     kOk});
    for (const char* bad : {"a\"b", "a'b", "a\\b", "a\nb"})
        cases.push_back({bad, with([&](auto& o) {
                             o.env_vars = {{"V", bad}};
                         }),
                         "the value of V must be a single line without quotes or backslashes"});
    for (const auto& c : cases)
        EXPECT_EQ(msg(c.options.validate()), c.expected) << c.label;
}

TEST(ConsoleChecks, SerialPortNamesAndLineSettings) {
    for (std::string good :
         std::vector<std::string>{"COM1", "com3", "COM999", "COM12", "\\\\.\\COM10", "/dev/ttyS0",
                                  "/dev/serial/by-id/usb-0403_6001-if00-port0"})
        EXPECT_TRUE(is_serial_port_name(good)) << good;
    for (std::string bad : std::vector<std::string>{
             "COM", "COM0", "COM01", "COM1000", "COMA", "LPT1", "ttyUSB0", "/dev/", "/dev//ttyS0",
             "/dev/ttyS0/", "/dev/../ttyS0", "/dev/./ttyS0", "/dev/tty S0", "",
             "/dev/" + repeat("a", 124), "/dev/a\u00a0b"})
        EXPECT_FALSE(is_serial_port_name(bad)) << bad;
    EXPECT_TRUE(is_serial_port_name("/dev/" + repeat("a", 123)));

    auto serial = [](std::uint32_t baud, std::uint8_t data, std::uint8_t stop,
                     std::string port = "/dev/ttyS0") {
        return SerialSettings{
            .port = port, .baud_rate = baud, .data_bits = data, .stop_bits = stop};
    };
    const std::string baud = "the baud rate must be between 50 and 4000000";
    const std::pair<SerialSettings, std::string> cases[] = {
        {serial(50, 8, 1), kOk},
        {serial(4000000, 5, 2), kOk},
        {serial(49, 8, 1), baud},
        {serial(4000001, 8, 1), baud},
        {serial(9600, 4, 1), "data bits must be 5, 6, 7 or 8"},
        {serial(9600, 9, 1), "data bits must be 5, 6, 7 or 8"},
        {serial(9600, 8, 0), "stop bits must be 1 or 2"},
        {serial(9600, 8, 3), "stop bits must be 1 or 2"},
        {serial(1, 1, 1, "ttyUSB0"),
         "the serial port must be a device name such as COM3 or /dev/ttyUSB0"},
    };
    for (const auto& [s, e] : cases)
        EXPECT_EQ(msg(s.validate()), e) << s.port << s.baud_rate;

    EXPECT_EQ(msg(ConsoleOptions{.telnet_port = 0}.validate()),
              "Telnet port must be between 1 and 65535");
    EXPECT_EQ(msg(ConsoleOptions{.telnet_port = 1}.validate()), kOk);
    EXPECT_EQ(msg(ConsoleOptions{.telnet_port = 65535}.validate()), kOk);
    EXPECT_EQ(msg(ConsoleOptions{.serial = serial(9600, 9, 1)}.validate()),
              "data bits must be 5, 6, 7 or 8");
}

TEST(AppearanceChecks, NamesAndLinks) {
    const std::string icon = "the server icon name is invalid",
                      color = "the server color name is invalid";
    const std::pair<ServerAppearance, std::string> names[] = {
        {{"database", "teal-2"}, kOk},
        {{repeat("a", 32), std::nullopt}, kOk},
        {{repeat("a", 33), std::nullopt}, icon},
        {{"", std::nullopt}, icon},
        {{"Db", std::nullopt}, icon},
        {{"a b", std::nullopt}, icon},
        {{"a_b", std::nullopt}, icon},
        {{"é", std::nullopt}, icon},
        {{std::nullopt, "Teal"}, color},
        {{"BAD", "BAD"}, icon},
    };
    for (const auto& [a, e] : names)
        EXPECT_EQ(msg(a.validate()), e);

    auto grafana = [](std::string link) { return MonitoringLinks{.grafana = std::move(link)}; };
    const std::string g =
        "the Grafana link must be an http(s) address with a host, without a user name, password "
        "or spaces, of at most 2048 characters";
    const std::string long_link = "https://h/" + repeat("a", 2048 - 10);
    const std::pair<std::string, std::string> links[] = {
        {"https://grafana.example.com:3000/d/abc?orgId=1", kOk},
        {"HTTP://10.0.0.1:9090", kOk},
        {"http://[fd00::1]:3000/x", kOk},
        {"https://h/path@x", kOk},
        {"https://h:8080", kOk},
        {long_link, kOk},
        {long_link + "a", g},
        {"grafana.example.com", g},
        {"ftp://h", g},
        {"https://", g},
        {"https:///x", g},
        {"https://user:pw@h/", g},
        {"https://h/a b", g},
        {"https://h/a\tb", g},
    };
    for (const auto& [l, e] : links)
        EXPECT_EQ(msg(grafana(l).validate()), e) << l;
    MonitoringLinks two{.prometheus = "ftp://p", .zabbix = "ftp://z"};
    EXPECT_EQ(msg(two.validate()),
              "the Prometheus link must be an http(s) address with a host, without a user name, "
              "password or spaces, of at most 2048 characters");
    EXPECT_EQ(msg(MonitoringLinks{.uptime_kuma = ""}.validate()).substr(0, 21),
              "the Uptime Kuma link ");
}

}  // namespace
}  // namespace klv::models
