#include "account/http/url.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/http/origin.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

struct ParseCase {
    const char* input;
    bool ok;
    const char* host = "";
    int port = 0;  // 0: none
    const char* path = "";
    const char* query = nullptr;
    const char* fragment = nullptr;
};

TEST(Url, PartsOfAcceptedUrlsAndRefusalsOfAmbiguousOnes) {
    const ParseCase cases[] = {
        {"https://Example.COM/a/b", true, "example.com", 0, "/a/b"},
        {"https://example.com", true, "example.com", 0, "/"},
        {"https://example.com:443/", true, "example.com", 0, "/"},
        {"https://example.com:8443/x", true, "example.com", 8443, "/x"},
        {"https://example.com/?", true, "example.com", 0, "/", ""},
        {"https://example.com/#", true, "example.com", 0, "/", nullptr, ""},
        {"https://example.com/p?a=1#f", true, "example.com", 0, "/p", "a=1", "f"},
        {"https://example.com/a/../b", true, "example.com", 0, "/a/../b"},
        {"https://[::1]:8443/", true, "[::1]", 8443, "/"},
        {"https://[0:0:0:0:0:0:0:1]/", true, "[::1]", 0, "/"},
        {"https://[2001:DB8::0:1]/", true, "[2001:db8::1]", 0, "/"},
        {"https://127.0.0.1:9/", true, "127.0.0.1", 9, "/"},
        {"https://b\xc3\xbc"
         "cher.example/",
         true, "xn--bcher-kva.example", 0, "/"},
        {"https://ex\tample.com/", false},
        {"https://example.com/\n", false},
        {"https://example.com\\evil.com/", false},
        {"https://ex%61mple.com/", false},
        {"https://127.1/", false},
        {"https://0x7f.0.0.1/", false},
        {"https://2130706433/", false},
        {"https://127.000.0.1/", false},
        {"https://1.2.3.4./", false},
        {"https:///example.com/", false},
        {"https:example.com/", false},
        {"https:/example.com/", false},
        {"https://[::1%25eth0]/", false},
        {"https://example.com:99999/", false},
        {"//example.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = url::parse(c.input);
        ASSERT_EQ(u.has_value(), c.ok);
        if (!u) continue;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port ? int(*u->port) : 0, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query.has_value(), c.query != nullptr);
        if (c.query && u->query) {
            EXPECT_EQ(*u->query, c.query);
        }
        EXPECT_EQ(u->fragment.has_value(), c.fragment != nullptr);
        if (c.fragment && u->fragment) {
            EXPECT_EQ(*u->fragment, c.fragment);
        }
    }
}

TEST(Url, UserInformationIsKeptApartFromTheHost) {
    auto u = url::parse("https://user:pw@example.com/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "example.com");
    auto at = url::parse("https://account.example.com@evil.example/");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->origin(), "https://evil.example");
}

TEST(Url, EncodeSegmentLeavesOnlyUnreservedBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc-._~XYZ019", "abc-._~XYZ019"},
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a.b", "a.b"},
        {"%2e", "%252e"},
        {"a?b#c", "a%3Fb%23c"},
        {"\xc3\xa9", "%C3%A9"},
        {"a\\b", "a%5Cb"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(url::encode_segment(in), out) << in;
}

// Each input through validated_origin and, in one Node process, through `new URL(x).origin`.
TEST(ValidatedOrigin, MatchesTheUrlStandardOnEveryAcceptedInput) {
    struct Case {
        const char* input;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://account.example.com", "https://account.example.com"},
        {"https://account.example.com/", "https://account.example.com"},
        {"  https://account.example.com/ \n", "https://account.example.com"},
        {"\thttps://account.example.com\t", "https://account.example.com"},
        {"https://account.example.com:443/", "https://account.example.com"},
        {"https://account.example.com:8443/", "https://account.example.com:8443"},
        {"https://ACCOUNT.Example.COM/", "https://account.example.com"},
        {"HTTPS://account.example.com/", "https://account.example.com"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https://xn--bcher-kva.example"},
        {"https://M\xc3\x9cNCHEN.example/", "https://xn--mnchen-3ya.example"},
        {"https://[::1]/", "https://[::1]"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"https://[2001:db8:0:0:0:0:0:1]/", "https://[2001:db8::1]"},
        {"https://127.0.0.1:4443/", "https://127.0.0.1:4443"},
        {"https://localhost:4443", "https://localhost:4443"},
        {"", nullptr},
        {"   ", nullptr},
        {"/relative/path", nullptr},
        {"account.example.com", nullptr},
        {"http://account.example.com/", nullptr},
        {"http://127.0.0.1:8080/", nullptr},
        {"http://localhost/", nullptr},
        {"https://user@account.example.com/", nullptr},
        {"https://user:pw@account.example.com/", nullptr},
        {"https://:pw@account.example.com/", nullptr},
        {"https://account.example.com/api", nullptr},
        {"https://account.example.com//", nullptr},
        {"https://account.example.com/?", nullptr},
        {"https://account.example.com/#", nullptr},
        {"https://account.example.com?x=1", nullptr},
        {"ftp://account.example.com/", nullptr},
        {"wss://account.example.com/", nullptr},
        {"https://acc\tount.example.com/", nullptr},
        {"https://account.example.com\\", nullptr},
        {"https://127.1/", nullptr},
    };
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& c : cases)
        inputs.push_back(c.input);
    const std::string script =
        "const xs=JSON.parse(require('fs').readFileSync(0,'utf8'));"
        "console.log(JSON.stringify(xs.map(x=>{try{return new URL(x).origin}catch(e){return "
        "null}})))";
    test::ProcessOptions options;
    options.stdin_data = inputs.dump();
    const auto run = test::run_process({"/usr/bin/env", "node", "-e", script}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto oracle = nlohmann::json::parse(run.out);
    ASSERT_EQ(oracle.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.input);
        auto got = http::validated_origin(c.input);
        if (!c.expected) {
            EXPECT_FALSE(got) << *got;
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
        ASSERT_TRUE(oracle[i].is_string());
        EXPECT_EQ(*got, oracle[i].get<std::string>());
    }
}

TEST(Url, FormEncodeWritesASpaceAsPlus) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ops Anna", "Ops+Anna"},     {"anna@example.com", "anna%40example.com"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"}, {"j\xc3\xb6rg", "j%C3%B6rg"},
        {"a.b_c-d*", "a.b_c-d*"},     {"~/%", "%7E%2F%25"},
    };
    for (const auto& [value, encoded] : cases)
        EXPECT_EQ(url::form_encode(value), encoded) << value;
}

}  // namespace
}  // namespace klv
