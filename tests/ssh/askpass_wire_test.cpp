// The askpass wire format, the socket bases and the UTF-8 helpers behind them.

#include <gtest/gtest.h>

#include "ssh/askpass.hpp"
#include "ssh/askpass_client.hpp"
#include "base/utf8.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

TEST(AskpassWire, EncodesRequestLines) {
    struct Case {
        std::string token;
        askpass::RequestKind kind;
        std::string prompt;
        std::string line;
    };
    const Case cases[] = {
        {"tok", askpass::RequestKind::Secret, "Password: ", "tok secret 50617373776f72643a20\n"},
        {"t", askpass::RequestKind::Confirm, "ok?", "t confirm 6f6b3f\n"},
        {"t", askpass::RequestKind::Notice, "", "t notice \n"},
        // Bytes above 0x7f are written as lower-case hex, two digits each.
        {"t", askpass::RequestKind::Secret, "\xc3\xa9\n", "t secret c3a90a\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(askpass::encode_request(c.token, c.kind, c.prompt), c.line) << c.prompt;
}

TEST(AskpassWire, CutsLongPromptsAtACharacterBoundary) {
    auto hex_len = [](const std::string& line) {
        const auto last_space = line.rfind(' ');
        return (line.size() - last_space - 2) / 2;  // bytes of prompt
    };
    // 1023 ASCII bytes and then a two-byte character: the character would end at byte 1025, so
    // it is dropped whole.
    const std::string split = std::string(1023, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(hex_len(askpass::encode_request("t", askpass::RequestKind::Secret, split)), 1023u);
    const std::string exact = std::string(1022, 'a') + "\xc3\xa9" + "tail";
    const std::string line = askpass::encode_request("t", askpass::RequestKind::Secret, exact);
    EXPECT_EQ(hex_len(line), 1024u);
    EXPECT_TRUE(line.ends_with("c3a9\n"));
    EXPECT_EQ(
        hex_len(askpass::encode_request("t", askpass::RequestKind::Secret, std::string(1024, 'b'))),
        1024u);
}

TEST(AskpassWire, DecodesReplies) {
    struct Case {
        std::string reply;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"+pw\n", "pw"},          {"+\n", ""},        {"+", ""},
        {"+pw\r\n", "pw\r"},      {"+a\n\n", "a\n"},  {"+no newline", "no newline"},
        {"-", std::nullopt},      {"", std::nullopt}, {" +pw\n", std::nullopt},
        {"-+pw\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(askpass::decode_reply(c.reply), c.answer) << c.reply;
}

TEST(AskpassWire, SocketBasesFollowTmpdir) {
    test::ScopedEnv env;
    env.set("TMPDIR", std::nullopt);
    EXPECT_EQ(askpass::unix_impl::socket_bases(),
              (std::vector<std::filesystem::path>{"/tmp", "/tmp"}));
    env.set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(askpass::unix_impl::socket_bases(),
              (std::vector<std::filesystem::path>{"/tmp", "/var/tmp/x"}));
    env.set("TMPDIR", "");
    EXPECT_EQ(askpass::unix_impl::socket_bases().back(), "/tmp");
}

TEST(AskpassWire, EndpointShapes) {
    test::ScopedEnv env;
    env.set("TMPDIR", "/var/tmp/base");
    const std::string hex24 = "0123456789abcdefABCDEF01";
    struct Case {
        std::string endpoint;
        bool ok;
    };
    const Case cases[] = {
        {"/tmp/klv-ap-" + hex24 + "/s", true},
        {"/var/tmp/base/klv-ap-" + hex24 + "/s", true},
        {"//tmp//klv-ap-" + hex24 + "/./s", true},  // same components
        {"/var/tmp/base/./klv-ap-" + hex24 + "/s", true},
        {"/tmp/klv-ap-" + hex24.substr(1) + "/s", false},  // 23 digits
        {"/tmp/klv-ap-" + hex24 + "0/s", false},           // 25 digits
        {"/tmp/klv-ap-0123456789abcdefABCDEF0g/s", false},
        {"/tmp/klv-AP-" + hex24 + "/s", false},
        {"/tmp/klv-ap-" + hex24 + "/t", false},
        {"/tmp/klv-ap-" + hex24, false},
        {"/tmp/x/klv-ap-" + hex24 + "/s", false},     // not directly in a base
        {"/tmp/x/../klv-ap-" + hex24 + "/s", false},  // ".." is not resolved
        {"tmp/klv-ap-" + hex24 + "/s", false},
        {"/var/tmp/klv-ap-" + hex24 + "/s", false},
        {"/tmp/klv-ap-\xff" + hex24.substr(1) + "/s", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(askpass::endpoint_shape_ok(c.endpoint), c.ok) << c.endpoint;
}

TEST(Utf8, ValidityAndReplacement) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xef\xbf\xbd";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xc3\xa9", true, "\xc3\xa9"},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"a\xffz", false, "a" + r + "z"},
        {"\xc3", false, r},
        {"\xe2\x82", false, r},              // one maximal subpart
        {"\xe0\x80\x80", false, r + r + r},  // overlong: each byte on its own
        {"\xed\xa0\x80", false, r + r + r},  // surrogate
        {"\xf4\x90\x80\x80", false, r + r + r + r},
        {"\xc0\xaf", false, r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(klv::utf8::is_valid(c.in), c.valid) << c.in;
        EXPECT_EQ(klv::utf8::to_lossy(c.in), c.lossy) << c.in;
    }
}

}  // namespace
}  // namespace klv
