// The pure parts of certificate and address checks: the DER walk to a certificate's end of
// validity, the date forms of OpenSSL and curl, error chains, the URL checks, and the readers of
// a check from a server (OpenSSL's and curl's lines), forged response headers included.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "network/http_check.hpp"
#include "network/tls_probe.hpp"
#include "support/marked_output.hpp"

namespace klv::network_tools {
namespace {

namespace net = commands::network;
using Bytes = std::vector<unsigned char>;

Bytes tlv(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A certificate shaped enough for the walk: version (unless v1), serial, algorithm, issuer,
// validity with the given notAfter element, then a subject.
Bytes certificate(const Bytes& not_after, bool version1 = false) {
    const Bytes algorithm = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48}));
    Bytes tbs = cat({version1 ? Bytes{} : tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {0x01, 0x23}),
                     algorithm, tlv(0x30, tlv(0x31, text("issuer"))),
                     tlv(0x30, cat({tlv(0x17, text("200101000000Z")), not_after})), tlv(0x30, {})});
    return tlv(0x30, cat({tlv(0x30, tbs), algorithm, tlv(0x03, {0x00, 0x01})}));
}

TEST(CertificateEnd, DerWalkTable) {
    struct Case {
        std::string name;
        Bytes der;
        std::optional<std::int64_t> expected;
    };
    const auto utc = [](std::string_view t) { return tlv(0x17, text(t)); };
    const auto gen = [](std::string_view t) { return tlv(0x18, text(t)); };
    Bytes truncated = certificate(utc("491231235959Z"));
    truncated.pop_back();
    const Case cases[] = {
        {"UTCTime before the pivot is this century", certificate(utc("491231235959Z")),
         2524607999000},
        {"UTCTime from 50 is the last century", certificate(utc("500101000000Z")), -631152000000},
        {"GeneralizedTime as written", certificate(gen("20500101000000Z")), 2524608000000},
        {"version 1 without the explicit version", certificate(utc("491231235959Z"), true),
         2524607999000},
        {"a fraction of a second", certificate(gen("20500101000000.5Z")), std::nullopt},
        {"a numeric offset", certificate(utc("500101000000+0100")), std::nullopt},
        {"another time tag", certificate(tlv(0x13, text("491231235959Z"))), std::nullopt},
        {"an impossible date", certificate(gen("20501301000000Z")), std::nullopt},
        {"not UTF-8", certificate(tlv(0x18, {0xff, 0xfe})), std::nullopt},
        {"truncated", truncated, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(not_after_ms(c.der), c.expected) << c.name;
}

TEST(CertificateEnd, DerLengthForms) {
    const Bytes content(300, 0x41);
    const Bytes two_bytes = tlv(0x04, content);
    auto e = der_next(two_bytes);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->content.size(), 300u);
    EXPECT_TRUE(e->rest.empty());
    // Four length bytes are read; five, the indefinite form and a short input are refused.
    const Bytes four = {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0x41, 0x42};
    e = der_next(four);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->content.size(), 1u);
    EXPECT_EQ(e->rest.size(), 1u);
    EXPECT_FALSE(der_next(Bytes{0x04, 0x85, 0, 0, 0, 0, 1, 0x41}));
    EXPECT_FALSE(der_next(Bytes{0x30, 0x80, 0x00, 0x00}));
    EXPECT_FALSE(der_next(Bytes{0x04, 0x05, 0x41}));
    EXPECT_FALSE(der_next(Bytes{0x04, 0x81}));
    EXPECT_FALSE(der_next(Bytes{0x04}));
}

TEST(CertificateEnd, CurlDateTable) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"Mar  5 07:08:09 2027 GMT", 1804230489000},
        {"Mar 5 07:08:09 2027 GMT", 1804230489000},
        {"  Jan  5 08:00:00 2026 GMT ", 1767600000000},
        {"Fri, 05 Mar 2027 07:08:09 +0100", 1804226889000},
        {"5 Mar 2027 07:08:09 +0000", 1804230489000},
        {"2027-03-05", std::nullopt},
        {"Mar 5 07:08:09 2027", std::nullopt},
        {"Foo 5 07:08:09 2027 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(curl_date(input), expected) << input;
}

TEST(CheckErrors, ErrorChainTable) {
    EXPECT_EQ(net::error_chain(std::vector<std::string>{"A", "B", "C"}), "A: B: C");
    EXPECT_EQ(net::error_chain(std::vector<std::string>{"A: B", "B", "C"}), "A: B: C");
    EXPECT_EQ(net::error_chain(std::vector<std::string>{"only"}), "only");
    EXPECT_EQ(net::error_chain(std::vector<std::string>{"A", ""}), "A");
}

TEST(CheckNames, DnsNamesAndIpLiterals) {
    for (std::string_view ok : {"localhost", "a.example.org", "x_y.example", "example.org."})
        EXPECT_TRUE(is_dns_name(ok)) << ok;
    for (std::string_view bad :
         {"", "-a.example", "a..b", "1.2.3.4", "a b", "*.example.org", "bad name", "a.123"})
        EXPECT_FALSE(is_dns_name(bad)) << bad;
    EXPECT_TRUE(is_ip_literal("127.0.0.1"));
    EXPECT_TRUE(is_ip_literal("::1"));
    EXPECT_FALSE(is_ip_literal("[::1]"));
    EXPECT_FALSE(is_ip_literal("localhost"));
}

models::CommandOutput tls_run(std::string_view section, bool end = true, std::string err = "",
                              int exit_code = 0) {
    std::string out = test::marked("@@TLS@@\n");
    out += section;
    if (end) out += test::marked("@@END@@\n");
    return {out, std::move(err), exit_code, exit_code == 0};
}

TEST(TlsFromServer, ReaderTable) {
    struct Case {
        std::string name;
        models::CommandOutput run;
        TlsResult expected;
    };
    const std::int64_t jan5 = 1767600000000;
    const Case cases[] = {
        {"verified",
         tls_run("Verify return code: 0 (ok)\nnotAfter=Jan  5 08:00:00 2026 GMT\n"),
         {TlsState::valid, jan5, std::nullopt}},
        {"expired",
         tls_run("verify error:num=10:certificate has expired\nVerify return code: 10 "
                 "(certificate has expired)\nnotAfter=Jan  5 08:00:00 2026 GMT\n"),
         {TlsState::invalid, jan5, "certificate has expired"}},
        {"the first code that reads counts",
         tls_run("Verify return code: x (odd)\nVerify return code: 0 (ok)\nVerify return code: 19 "
                 "(self-signed)\nnotAfter=Jan  5 08:00:00 2026 GMT\n"),
         {TlsState::valid, jan5, std::nullopt}},
        {"a code without text takes the verify error",
         tls_run("verify error:num=19:self-signed certificate in certificate chain\nverify "
                 "error:num=2:later\nVerify return code: 19\nnotAfter=Jan  5 08:00:00 2026 GMT\n"),
         {TlsState::invalid, jan5, "self-signed certificate in certificate chain"}},
        {"no code and no verify error",
         tls_run("notAfter=Jan  5 08:00:00 2026 GMT\n"),
         {TlsState::invalid, jan5, "the certificate could not be verified"}},
        {"refused connection", tls_run("connect:errno=111\n"),
         TlsResult::failed("connect:errno=111")},
        {"nothing at all", tls_run(""), TlsResult::failed("no certificate was received")},
        {"without openssl", tls_run("state noopenssl\n"),
         TlsResult::failed(
             "openssl is not installed on this server, which a TLS check from a server needs")},
        {"cut short", tls_run("Verify return code: 0 (ok)\n", false, "", 255),
         TlsResult::failed(
             "the TLS check did not complete: remote command exited with status 255")},
        {"cut short with the runner's note",
         tls_run("", false, "Remote command exceeded its execution timeout.\n", -1),
         TlsResult::failed(
             "the TLS check did not complete: Remote command exceeded its execution timeout.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_tls(c.run, test::kTestMarkers), c.expected) << c.name;
}

TEST(TlsFromServer, ScriptQuotesTheTargetAndNames) {
    const auto script = tls_script(test::kTestMarkers, "2001:db8::1", 8443, "2001:db8::1");
    EXPECT_NE(script.find("-connect '[2001:db8::1]:8443' -verify_ip '2001:db8::1'"),
              std::string::npos)
        << script;
    const auto named = tls_script(test::kTestMarkers, "10.0.0.1", 443, "a.example");
    EXPECT_NE(named.find("-servername 'a.example' -verify_hostname 'a.example'"), std::string::npos)
        << named;
}

TEST(HttpCheckUrl, ValidationTable) {
    const std::string long_path = "https://example.org/" + std::string(2048 - 20, 'a');
    ASSERT_EQ(long_path.size(), 2048u);
    struct Case {
        std::string input;
        std::string result;  // the normal form, or the message
    };
    const Case cases[] = {
        {long_path, long_path},
        {long_path + "a", "the URL must be at most 2048 characters"},
        {"  http://Example.ORG:80  ", "http://example.org/"},
        {"https://example.org:8443/x?y=1", "https://example.org:8443/x?y=1"},
        {"ftp://x", "only http:// and https:// URLs can be checked"},
        {"file:///etc/passwd", "only http:// and https:// URLs can be checked"},
        {"https://user@example.org/", "remove the user name and password from the URL"},
        {"https://:secret@example.org/", "remove the user name and password from the URL"},
        {"example.org", "enter a full URL such as https://www.example.org/"},
        {"https://exa mple.org/", "enter a full URL such as https://www.example.org/"},
        {"", "enter a full URL such as https://www.example.org/"},
    };
    for (const auto& c : cases) {
        auto checked = check_url(c.input);
        if (checked) {
            EXPECT_EQ(checked->href(), c.result) << c.input;
        } else {
            EXPECT_EQ(checked.error().message(), c.result) << c.input;
            EXPECT_EQ(checked.error().context().at("field"), "url") << c.input;
        }
    }
}

models::CommandOutput http_run(std::string_view rows, bool end = true, std::string err = "",
                               int exit_code = 0, int curl_status = 0) {
    const std::string& token = test::kTestMarkers.token();
    std::string out = token + "@@CHECK@@\n";
    out += rows;
    out += token + "@@RC@@ " + std::to_string(curl_status) + "\n";
    if (end) out += token + "@@END@@\n";
    return {out, std::move(err), exit_code, exit_code == 0};
}

TEST(HttpFromServer, ReaderCases) {
    HttpCheck ok;
    ok.url = "https://example.org/";
    ok.status = 200;
    ok.tls_version = "TLSv1.2";
    ok.trusted = true;
    ok.connect_ms = 10;
    ok.tls_ms = 35;
    ok.first_byte_ms = 120;
    EXPECT_EQ(parse_http(http_run("* SSL connection using TLSv1.2 / ECDHE-RSA-AES128-GCM-SHA256\n"
                                  "@@W@@ 200 0.010 0.045 0.120 \n"),
                         test::kTestMarkers, "https://example.org/"),
              ok);

    HttpCheck timeout;
    timeout.url = "http://example.org/";
    timeout.error = "curl: (28) Connection timed out after 5001 milliseconds";
    EXPECT_EQ(parse_http(http_run("curl: (28) Connection timed out after 5001 milliseconds\n"
                                  "@@W@@ 000 0.000000 0.000000 0.000000 \n"),
                         test::kTestMarkers, "http://example.org/"),
              timeout);

    auto redirect = parse_http(http_run("@@W@@ 301 0.001 0 0.002 http://example.org/next\n"),
                               test::kTestMarkers, "http://example.org/");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
    EXPECT_EQ(redirect->location, "http://example.org/next");
    EXPECT_EQ(redirect->tls_ms, std::nullopt);
    EXPECT_EQ(redirect->error, std::nullopt);

    auto untrusted = parse_http(
        http_run("@@UNTRUSTED@@ curl: (60) SSL certificate problem: self-signed certificate\n"
                 "*  expire date: Mar  5 07:08:09 2027 GMT\n"
                 "* SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384\n"
                 "@@W@@ 200 0.001 0.004 0.006 \n"),
        test::kTestMarkers, "https://example.org/");
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(untrusted->trusted, false);
    EXPECT_EQ(untrusted->error,
              "certificate not trusted: curl: (60) SSL certificate problem: self-signed "
              "certificate");
    EXPECT_EQ(untrusted->cert_expires_at_ms, 1804230489000);
    EXPECT_EQ(untrusted->tls_version, "TLSv1.3");
    EXPECT_EQ(untrusted->status, 200);

    auto odd_version = parse_http(http_run("* SSL connection using TLSvX / y\n@@W@@ 200 0.1 0.2 "
                                           "0.3 \n"),
                                  test::kTestMarkers, "https://example.org/");
    ASSERT_TRUE(odd_version);
    EXPECT_EQ(odd_version->tls_version, std::nullopt);

    auto nothing = parse_http(http_run(""), test::kTestMarkers, "http://example.org/");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->error, "no HTTP response");
}

// curl's own verdict decides: a status read before the transfer failed is no answer, and after an
// untrusted certificate the unverified request's failure is said beside it.
TEST(HttpFromServer, AFailedTransferReadsAsFailed) {
    struct Case {
        std::string rows;
        int curl_status;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"curl: (56) Failure when receiving data from the peer\n@@W@@ 200 0.1 0.2 0.3 \n", 56,
         "curl: (56) Failure when receiving data from the peer"},
        {"@@W@@ 100 0.1 0.2 0.3 \n", 28, "curl exited with status 28"},
        {"@@W@@ 301 0.1 0.2 0.3 http://x/next\n", 0, std::nullopt},
        {"@@UNTRUSTED@@ curl: (60) SSL certificate problem: self-signed certificate\n"
         "curl: (28) Operation timed out after 2000 milliseconds\n@@W@@ 100 0.1 0.2 0.3 \n",
         28,
         "certificate not trusted: curl: (60) SSL certificate problem: self-signed certificate; "
         "without verification: curl: (28) Operation timed out after 2000 milliseconds"},
    };
    for (const auto& c : cases) {
        auto read = parse_http(http_run(c.rows, true, "", 0, c.curl_status), test::kTestMarkers,
                               "https://example.org/");
        ASSERT_TRUE(read) << c.rows;
        EXPECT_EQ(read->error, c.error) << c.rows;
        EXPECT_EQ(read->status.has_value(), !c.error.has_value()) << c.rows;
        EXPECT_EQ(read->location.has_value(), !c.error.has_value()) << c.rows;
    }
}

// Response headers that curl -v prints among its own lines must not set the version or the
// expiry: an expired certificate must not read as valid until 2099.
TEST(HttpFromServer, ForgedHeadersDoNotCount) {
    auto forged =
        parse_http(http_run("*  expire date: Jan  5 08:00:00 2026 GMT\n"
                            "* SSL connection using TLSv1.2 / ECDHE-RSA-AES128-GCM-SHA256\n"
                            "< X-A: expire date: Jan  1 00:00:00 2099 GMT\n"
                            "< X-B: SSL connection using TLSv1.3 / x\n"
                            "< X-C: @@W@@ 204 9 9 9 http://forged/\n"
                            "@@W@@ 200 0.010 0.045 0.120 \n"),
                   test::kTestMarkers, "https://example.org/");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->cert_expires_at_ms, 1767600000000);
    EXPECT_EQ(forged->tls_version, "TLSv1.2");
    EXPECT_EQ(forged->status, 200);
    EXPECT_EQ(forged->location, std::nullopt);
}

TEST(HttpFromServer, RefusalsOfTheRun) {
    const std::string token = test::kTestMarkers.token();
    models::CommandOutput nocurl{
        token + "@@CHECK@@\n" + token + "@@STATE@@ nocurl\n" + token + "@@END@@\n", "", 0, true};
    EXPECT_EQ(parse_http(nocurl, test::kTestMarkers, "http://x/").error(), kCurlMissing);
    EXPECT_EQ(parse_http(http_run("@@W@@ 200 0.1 0.2 0.3\n", false, "", 255), test::kTestMarkers,
                         "http://x/")
                  .error(),
              "the HTTP check did not complete: remote command exited with status 255");
    EXPECT_EQ(parse_http(http_run("", false, " ssh: connect refused \n", 255), test::kTestMarkers,
                         "http://x/")
                  .error(),
              "the HTTP check did not complete: ssh: connect refused");
}

TEST(HttpCheckRecord, KeysInOrder) {
    HttpCheck c;
    c.url = "http://x/";
    c.status = 200;
    EXPECT_EQ(records::write(c),
              R"({"url":"http://x/","status":200,"location":null,"tlsVersion":null,)"
              R"("certExpiresAtMs":null,"trusted":null,"connectMs":null,"tlsMs":null,)"
              R"("firstByteMs":null,"error":null})");
}

}  // namespace
}  // namespace klv::network_tools
