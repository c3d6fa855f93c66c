// The session records and the signaling messages: exact bytes out, strict reading in.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "remote_desktop/connect/protocol/connect_error.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"

namespace klv::remote_connect {
namespace {

using protocol::Bytes;

Bytes bytes_of(std::uint8_t tag, std::string_view body) {
    Bytes b{tag};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes filled(std::uint8_t tag, std::size_t body_len) {
    Bytes b(body_len + 1, 0);
    b[0] = tag;
    return b;
}
std::string input_of(std::size_t events, std::size_t text_len) {
    std::string s = "[";
    for (std::size_t i = 0; i < events; ++i)
        s += (i ? "," : "") + std::string(R"({"t":"release_all"})");
    if (text_len)
        s += std::string(events ? "," : "") + R"({"t":"text","text":")" +
             std::string(text_len, 'a') + "\"}";
    return s + "]";
}
std::string clipboard_body(std::size_t record_len) {
    const std::string head = R"({"text":")";
    return head + std::string(record_len - 1 - head.size() - 2, 'x') + "\"}";
}
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

struct RecordCase {
    const char* name;
    Bytes record;
    const char* error;  // nullptr: decodes
};

TEST(ConnectRecords, DecoderRulesTable) {
    const std::string hello =
        R"({"role":"host","session_id":"s","app_version":"0.8.0","platform":"linux"})";
    const std::vector<RecordCase> cases = {
        {"empty", {}, "empty record"},
        {"start alone", {0x07}, nullptr},
        {"start with a byte", {0x07, 0x00}, "bad start"},
        {"tag 0x08", {0x08}, "unknown record kind 0x08"},
        {"tag 0x0a", {0x0a}, "unknown record kind 0x0a"},
        {"tag 0xff", {0xff, 1, 2}, "unknown record kind 0xff"},
        {"tag 0x00", {0x00}, "unknown record kind 0x00"},
        {"13-byte video", filled(0x04, 12), "short video frame"},
        {"14-byte video", filled(0x04, 13), nullptr},
        {"frame ack of 8", filled(0x05, 7), "bad frame ack"},
        {"frame ack of 10", filled(0x05, 9), "bad frame ack"},
        {"frame ack of 9", filled(0x05, 8), nullptr},
        {"cursor of 9", filled(0x06, 8), "bad cursor"},
        {"pong of 10", filled(0x1f, 9), "bad ping"},
        {"ping of 8", filled(0x1e, 7), "bad ping"},
        {"512 events", bytes_of(0x10, input_of(511, 1)), nullptr},
        {"513 events", bytes_of(0x10, input_of(513, 0)),
         "input record over the event or text limit"},
        {"text of 4096", bytes_of(0x10, input_of(0, 4096)), nullptr},
        {"text of 4097", bytes_of(0x10, input_of(0, 4097)),
         "input record over the event or text limit"},
        {"clipboard at its limit", bytes_of(0x11, clipboard_body(1'048'641)), nullptr},
        // A body that is not even JSON: the size alone refuses it, before any parsing.
        {"clipboard one byte over", bytes_of(0x11, std::string(1'048'641, '{')),
         "clipboard too large"},
        {"role Host",
         bytes_of(0x01, R"({"role":"Host","session_id":"s","app_version":"v","platform":"p"})"),
         "unknown variant `Host`, expected `host` or `viewer` at line 1 column 14"},
        {"extra member",
         bytes_of(
             0x01,
             R"({"x":[1,{}],"role":"viewer","session_id":"s","app_version":"v","platform":"p"})"),
         nullptr},
        {"missing member", bytes_of(0x01, R"({"role":"viewer","session_id":"s","platform":"p"})"),
         "missing field `app_version` at line 1 column 49"},
        {"display without index", bytes_of(0x12, R"({"t":"display"})"),
         "missing field `index` at line 1 column 15"},
        {"unknown quality", bytes_of(0x12, R"({"t":"quality","value":"best"})"),
         "unknown variant `best`, expected one of `speed`, `balanced`, `quality` at line 1 column "
         "29"},
        {"repeated member", bytes_of(0x13, R"({"control":true,"control":false,"clipboard":true})"),
         "duplicate field `control` at line 1 column 25"},
        {"trailing characters", bytes_of(0x20, R"({"reason":"x"} x)"),
         "trailing characters at line 1 column 16"},
        {"129 levels", bytes_of(0x20, R"({"reason":"x","a":)" + nested(128) + "}"),
         "recursion limit exceeded at line 1 column 146"},
        {"bye as an array", bytes_of(0x20, R"(["x"])"),
         "invalid type: sequence, expected struct Bye at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = protocol::decode(c.record);
        if (c.error == nullptr) {
            EXPECT_TRUE(m.has_value()) << m.error().display();
        } else {
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error().display(), c.error);
        }
    }
    auto video = protocol::decode(filled(0x04, 13));
    ASSERT_TRUE(video);
    EXPECT_EQ(std::get<protocol::Video>(*video).body.size(), 13u);
    auto cursor = protocol::decode(Bytes{0x06, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 7, 0x02});
    ASSERT_TRUE(cursor);
    EXPECT_EQ(std::get<protocol::Cursor>(*cursor), (protocol::Cursor{-2, 7, true}));
}

TEST(ConnectRecords, EveryKindRoundTripsWithRandomContents) {
    std::mt19937_64 rng(20261228);
    auto text = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(static_cast<char>(0x20 + rng() % 0x5f));
        return s + "\xc3\xa9\n\"\\";
    };
    for (int round = 0; round < 20; ++round) {
        Bytes body(13 + rng() % 300);
        for (auto& b : body)
            b = static_cast<std::uint8_t>(rng());
        media::DisplayInfo d{static_cast<std::uint32_t>(rng()), text(5), 1920,  1080,
                             static_cast<std::int32_t>(rng()),  -5,      1.25F, true};
        std::vector<media::InputEvent> events = {
            media::MouseMove{static_cast<std::int32_t>(rng()), -1},
            media::MouseButtonEvent{media::MouseButton::forward, true, 3, 4},
            media::Wheel{-120, 240},
            media::Key{text(3), false},
            media::Text{text(40)},
            media::ReleaseAll{}};
        const std::vector<protocol::Message> messages = {
            protocol::Hello{protocol::Role::host, text(10), "0.8.0", "linux"},
            protocol::HostInfo{text(8), text(8), {d, d}, 2, media::Codec::jpeg, {true, false}},
            protocol::VideoFormat{1, 640, 480, media::Codec::h264},
            protocol::Video{body},
            protocol::FrameAck{static_cast<std::uint32_t>(rng()),
                               static_cast<std::uint32_t>(rng())},
            protocol::Cursor{static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
                             rng() % 2 == 0},
            protocol::Start{},
            protocol::Input{events},
            protocol::Clipboard{text(100)},
            protocol::Control{protocol::Keyframe{}},
            protocol::Control{protocol::Display{static_cast<std::uint32_t>(rng())}},
            protocol::Control{protocol::QualityChange{media::Quality::speed}},
            protocol::Permissions{rng() % 2 == 0, true},
            protocol::Ping{rng()},
            protocol::Pong{rng()},
            protocol::Bye{text(6)},
        };
        for (const auto& m : messages) {
            auto encoded = protocol::encode(m);
            ASSERT_TRUE(encoded);
            auto back = protocol::decode(*encoded);
            ASSERT_TRUE(back) << back.error().display();
            EXPECT_EQ(*back, m) << "kind " << m.index();
        }
    }
}

TEST(ConnectRecords, WriterBytesForHelloHostInfoAndBinaryKinds) {
    auto hello = protocol::encode(protocol::Hello{protocol::Role::viewer, "s1", "0.8.0", "linux"});
    ASSERT_TRUE(hello);
    EXPECT_EQ(
        *hello,
        bytes_of(
            0x01,
            R"({"role":"viewer","session_id":"s1","app_version":"0.8.0","platform":"linux"})"));
    protocol::HostInfo info{
        "box", "Debian 12",        {{0, "HDMI-1", 1920, 1080, 0, 0, 1.5F, true}},
        0,     media::Codec::h264, {true, false}};
    auto host = protocol::encode(info);
    ASSERT_TRUE(host);
    EXPECT_EQ(
        *host,
        bytes_of(
            0x02,
            R"({"hostname":"box","os":"Debian 12","displays":[{"index":0,"name":"HDMI-1","width":1920,"height":1080,"x":0,"y":0,"scale":1.5,"primary":true}],"active_display":0,"codec":"h264","permissions":{"control":true,"clipboard":false}})"));
    EXPECT_EQ(*protocol::encode(protocol::FrameAck{0x01020304, 0x0a0b0c0d}),
              (Bytes{0x05, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(protocol::u64_body(0x1e, 0x0102030405060708ULL),
              (Bytes{0x1e, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(*protocol::encode(protocol::Input{{media::ReleaseAll{}}}),
              bytes_of(0x10, R"([{"t":"release_all"}])"));
    EXPECT_EQ(
        *protocol::encode(protocol::Control{protocol::QualityChange{media::Quality::quality}}),
        bytes_of(0x12, R"({"t":"quality","value":"quality"})"));
}

TEST(ConnectSignaling, OutgoingTextsByteForByte) {
    EXPECT_EQ(signaling::answer_decline("s1", "busy"),
              R"({"accept":false,"reason":"busy","session_id":"s1","type":"answer"})");
    EXPECT_EQ(
        signaling::hello(true, false),
        R"({"accept_incoming":true,"app_version":"0.8.0","host_supported":false,"platform":"linux","protocol":2,"type":"hello"})");
    EXPECT_EQ(signaling::presence(false), R"({"accept_incoming":false,"type":"presence"})");
    EXPECT_EQ(
        signaling::connect("r1", "  \t alice \n", "d9", "C", {"h264", "jpeg"}, "view"),
        R"({"codecs":["h264","jpeg"],"mode":"view","request_id":"r1","target_device_id":"d9","target_user":"alice","type":"connect","viewer_commit":"C"})");
    EXPECT_EQ(
        signaling::connect("r1", "alice", "d9", "C", {"jpeg"}, "control", "P"),
        R"({"account_proof":"P","codecs":["jpeg"],"mode":"control","request_id":"r1","target_device_id":"d9","target_user":"alice","type":"connect","viewer_commit":"C"})");
    EXPECT_EQ(
        signaling::answer_accept("s1", "K", "jpeg", {true, false}, {"10.0.0.5:4000"}),
        R"({"accept":true,"candidates":["10.0.0.5:4000"],"codec":"jpeg","host_key":"K","permissions":{"clipboard":false,"control":true},"session_id":"s1","type":"answer"})");
    EXPECT_EQ(
        signaling::answer_accept("s1", "K", "h264", {false, false}, {}),
        R"({"accept":true,"candidates":[],"codec":"h264","host_key":"K","permissions":{"clipboard":false,"control":false},"session_id":"s1","type":"answer"})");
    EXPECT_EQ(signaling::reveal("s1", "k", "n"),
              R"({"session_id":"s1","type":"reveal","viewer_key":"k","viewer_nonce":"n"})");
    EXPECT_EQ(signaling::cancel("s1"), R"({"session_id":"s1","type":"cancel"})");
    EXPECT_EQ(signaling::hangup("s1", "local_ended"),
              R"({"reason":"local_ended","session_id":"s1","type":"hangup"})");
}

struct SignalCase {
    const char* name;
    std::string text;
    const char* error;                            // nullptr: decodes
    std::optional<signaling::SignalIn> expected;  // checked when given
};

TEST(ConnectSignaling, DecoderTable) {
    using namespace signaling;
    const std::string relay = R"("relay":{"url":"wss://r/x","token":"t"})";
    const std::vector<SignalCase> cases = {
        {"hangup without reason", R"({"type":"hangup","session_id":"s1"})", nullptr,
         Hangup{"s1", {}}},
        {"type standing last", R"({"session_id":"s1","type":"cancelled"})", nullptr,
         Cancelled{"s1"}},
        {"presence is unknown", R"({"type":"presence","accept_incoming":true})", nullptr,
         Unknown{}},
        {"Welcome is unknown", R"({"type":"Welcome","device_id":5})", nullptr, Unknown{}},
        {"empty type is unknown", R"({"type":"","x":[[[]]]})", nullptr, Unknown{}},
        {"welcome alone",
         R"({"type":"welcome"})",
         "missing field `device_id` at line 1 column 18",
         {}},
        {"welcome with device id", R"({"type":"welcome","device_id":"d"})", nullptr,
         Welcome{"d", {}, {}}},
        {"welcome device name null", R"({"type":"welcome","device_id":"d","device_name":null})",
         nullptr, Welcome{"d", {}, {}}},
        {"welcome user null",
         R"({"type":"welcome","device_id":"d","user":null})",
         "invalid type: null, expected struct SignalUser at line 1 column 45",
         {}},
        {"welcome with user", R"({"type":"welcome","device_id":"d","user":{"handle":"h","x":1}})",
         nullptr, Welcome{"d", {}, {"h", {}}}},
        {"declined answer", R"({"type":"answer","session_id":"s","accept":false})", nullptr,
         Answer{"s", false, {}, {}, {}, {}, {}, {}, {}}},
        {"answer candidates null",
         R"({"type":"answer","session_id":"s","accept":false,"candidates":null})",
         "invalid type: null, expected a sequence at line 1 column 66",
         {}},
        {"accept as a string",
         R"({"type":"answer","session_id":"s","accept":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 49",
         {}},
        {"accept as a number",
         R"({"type":"answer","session_id":"s","accept":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 44",
         {}},
        {"permissions without clipboard",
         R"({"type":"answer","session_id":"s","accept":true,"permissions":{"control":true}})",
         "missing field `clipboard` at line 1 column 78",
         {}},
        {"accepted answer",
         R"({"type":"answer","session_id":"s","accept":true,"host_key":"k","codec":"jpeg","permissions":{"control":true,"clipboard":false},"candidates":["a"],"host":{"platform":"linux"},)" +
             relay + "}",
         nullptr,
         Answer{"s",
                true,
                {},
                "k",
                "jpeg",
                protocol::Permissions{true, false},
                {"a"},
                HostDevice{{}, "linux"},
                Relay{"wss://r/x", "t"}}},
        {"error with only code", R"({"type":"error","code":"busy"})", nullptr,
         Error{{}, {}, "busy", ""}},
        {"error without code",
         R"({"type":"error","message":"m"})",
         "missing field `code` at line 1 column 30",
         {}},
        {"session_ready without relay",
         R"({"type":"session_ready","session_id":"s"})",
         "missing field `relay` at line 1 column 41",
         {}},
        {"relay without token",
         R"({"type":"session_ready","session_id":"s","relay":{"url":"u"}})",
         "missing field `token` at line 1 column 60",
         {}},
        {"session_ready", R"({"type":"session_ready","session_id":"s",)" + relay + "}", nullptr,
         SessionReady{"s", {"wss://r/x", "t"}}},
        {"incoming with empty from",
         R"({"type":"incoming","session_id":"s","expires_at":"e","mode":"view","from":{},"viewer_commit":"c"})",
         nullptr, Incoming{"s", "e", "view", {}, "c", {}}},
        {"incoming with a proof",
         R"({"type":"incoming","session_id":"s","expires_at":"e","mode":"view","from":{},"viewer_commit":"c","account_proof":"p"})",
         nullptr, Incoming{"s", "e", "view", {}, "c", {}, "p"}},
        {"incoming with a null proof",
         R"({"type":"incoming","session_id":"s","expires_at":"e","mode":"view","from":{},"viewer_commit":"c","account_proof":null})",
         nullptr, Incoming{"s", "e", "view", {}, "c", {}}},
        {"session_id twice",
         R"({"type":"cancelled","session_id":"a","session_id":"b"})",
         "duplicate field `session_id` at line 1 column 49",
         {}},
        {"type twice",
         R"({"type":"cancelled","type":"x"})",
         "duplicate field `type` at line 1 column 26",
         {}},
        {"no type", R"({"session_id":"s"})", "missing field `type` at line 1 column 18", {}},
        {"type not a string",
         R"({"type":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 10",
         {}},
        {"empty session id", R"({"type":"cancelled","session_id":""})", nullptr, Cancelled{""}},
        {"trailing text",
         R"({"type":"cancelled","session_id":"s"} x)",
         "trailing characters at line 1 column 39",
         {}},
        {"a JSON string",
         R"("hello")",
         "invalid type: string \"hello\", expected internally tagged enum SignalIn at line 1 "
         "column 7",
         {}},
        {"a JSON number",
         "42",
         "invalid type: integer `42`, expected internally tagged enum SignalIn at line 1 column 2",
         {}},
        {"129 levels",
         R"({"type":"x","a":)" + std::string(128, '[') + std::string(128, ']') + "}",
         "recursion limit exceeded at line 1 column 144",
         {}},
        {"65,537 bytes",
         R"({"type":"x","p":")" + std::string(65'537 - 19, 'a') + "\"}",
         "signaling message of 65537 bytes is over the limit of 65536",
         {}},
        {"65,536 bytes", R"({"type":"x","p":")" + std::string(65'536 - 19, 'a') + "\"}", nullptr,
         Unknown{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decode(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(m.has_value()) << m.error().display();
            if (c.expected) {
                EXPECT_EQ(m->index(), c.expected->index());
                EXPECT_TRUE(*m == *c.expected);
            }
        } else {
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error().display(), c.error);
        }
    }
}

TEST(ConnectSignaling, KeysCodesAndServerErrors) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 37 + 250);
    const std::string text = signaling::key_b64(key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(signaling::key_from_b64(text), key);
    EXPECT_EQ(signaling::key_from_b64(text + "="), key);
    EXPECT_EQ(signaling::key_from_b64(text.substr(0, 42)), std::nullopt);
    EXPECT_EQ(signaling::key_from_b64(text + "A"), std::nullopt);
    std::string with_plus = text, with_slash = text;
    with_plus[3] = '+';
    with_slash[3] = '/';
    EXPECT_EQ(signaling::key_from_b64(with_plus), std::nullopt);
    EXPECT_EQ(signaling::key_from_b64(with_slash), std::nullopt);
    EXPECT_EQ(signaling::key_from_b64(""), std::nullopt);

    EXPECT_EQ(signaling::sas_text(0), "0000 0000");
    EXPECT_EQ(signaling::sas_text(420'815), "0042 0815");
    EXPECT_EQ(signaling::sas_text(1'234'567), "0123 4567");
    EXPECT_EQ(signaling::sas_text(99'999'999), "9999 9999");

    const std::vector<std::pair<std::string, std::string>> table = {
        {"self", "connect.self"},
        {"busy", "connect.busy"},
        {"offline", "connect.offline"},
        {"expired", "connect.expired"},
        {"outdated", "connect.outdated"},
        {"not_found", "connect.not_found"},
        {"rate_limited", "connect.rate_limited"},
        {"not_accepting", "connect.not_accepting"},
        {"handle_taken", "connect.handle_taken"},
        {"invalid_handle", "connect.invalid_handle"},
        {"BUSY", "connect.invalid"},
        {"busy ", "connect.invalid"},
        {"", "connect.invalid"}};
    for (const auto& [server, local] : table) {
        auto e = ConnectError::from_server(server, "The message.");
        EXPECT_EQ(e.code.view(), local) << server;
        EXPECT_EQ(e.message, "The message.");
        auto d = e.to_domain_error();
        EXPECT_EQ(d.code(), local);
        EXPECT_EQ(d.message(), "The message.");
        EXPECT_TRUE(d.context().empty());
        EXPECT_EQ(d.retryable(), local == "connect.busy" || local == "connect.rate_limited" ||
                                     local == "connect.offline")
            << server;
    }
}

}  // namespace
}  // namespace klv::remote_connect
