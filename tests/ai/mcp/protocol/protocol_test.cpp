// The protocol layer's messages and its two framings, fed in pieces of every size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/mcp/protocol/framing.hpp"
#include "ai/mcp/protocol/messages.hpp"

namespace klv::mcp_protocol {
namespace {

TEST(McpMessages, ReadsEachKindAndKeepsIdsAsGiven) {
    auto req = read_message(R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->kind, Kind::request);
    EXPECT_EQ(req->id, "a-1");
    auto big = read_message(R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind, Kind::result);
    EXPECT_EQ(big->id.get<std::int64_t>(), 9007199254740993);
    auto note = read_message(R"({"jsonrpc":"2.0","method":"notifications/x","params":{"a":1}})");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, Kind::notification);
    EXPECT_EQ(note->params["a"], 1);
    auto err = read_message(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, Kind::error);
    EXPECT_EQ(err->error_code, -32601);
    EXPECT_EQ(err->error_message, "nope");
}

TEST(McpMessages, RefusesWhatIsNotOneJsonRpcMessage) {
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    for (const std::string& text : {
             std::string("not json"),
             std::string(R"({"jsonrpc":"1.0","id":1,"result":{}})"),
             std::string(R"([{"jsonrpc":"2.0","id":1,"result":{}}])"),
             std::string(R"({"jsonrpc":"2.0","id":{},"method":"x"})"),
             std::string(R"({"jsonrpc":"2.0","id":1})"),
             R"({"jsonrpc":"2.0","id":1,"result":)" + deep + "}",
         }) {
        EXPECT_FALSE(read_message(text)) << text.substr(0, 80);
    }
}

TEST(McpMessages, WritesCompactMessagesThatReadBack) {
    const auto text = request_text(7, "tools/list", nullptr);
    EXPECT_EQ(text, R"({"id":7,"jsonrpc":"2.0","method":"tools/list"})");
    auto back = read_message(error_text("x", kMethodNotFound, "Method not found"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, "x");
    EXPECT_EQ(back->error_code, kMethodNotFound);
}

TEST(McpFraming, LinesInEveryPieceSize) {
    const std::string wire = "{\"a\":1}\r\n\n{\"b\":2}\n{\"c\":";
    for (std::size_t piece = 1; piece <= wire.size(); ++piece) {
        LineReader reader;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < wire.size(); i += piece)
            ASSERT_TRUE(reader.feed(std::string_view(wire).substr(i, piece), lines));
        EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"})) << piece;
    }
}

TEST(McpFraming, ALineAboveTheLimitEndsTheReader) {
    LineReader reader(8);
    std::vector<std::string> lines;
    EXPECT_TRUE(reader.feed("12345678\n", lines));
    EXPECT_TRUE(reader.feed("1234", lines));
    EXPECT_FALSE(reader.feed("56789", lines));
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.feed("\n", lines));
    EXPECT_EQ(lines, std::vector<std::string>{"12345678"});
}

TEST(McpFraming, EventStreamInEveryPieceSize) {
    const std::string wire =
        ": comment\r\nid: p\r\ndata:\r\n\r\n"  // the priming event: skipped
        "event: message\nid: 7\ndata: {\"a\":\ndata: 1}\nretry: 250\n\n"
        "data: x\rdata: y\r\r"  // CR line ends
        "unknown: z\ndata:no-space\n\n"
        "data: cut";  // never dispatched
    for (std::size_t piece = 1; piece <= wire.size(); ++piece) {
        EventStreamReader reader;
        std::vector<Event> events;
        for (std::size_t i = 0; i < wire.size(); i += piece)
            ASSERT_TRUE(reader.feed(std::string_view(wire).substr(i, piece), events));
        ASSERT_EQ(events.size(), 3u) << piece;
        EXPECT_EQ(events[0].data, "{\"a\":\n1}");
        EXPECT_EQ(events[0].id, "7");
        EXPECT_EQ(events[0].retry, 250);
        EXPECT_EQ(events[1].data, "x\ny");
        EXPECT_EQ(events[1].event, "message");
        EXPECT_EQ(events[2].data, "no-space");
        EXPECT_EQ(reader.last_event_id(), "7");
    }
}

TEST(McpFraming, AnEventAboveTheLimitEndsTheReader) {
    EventStreamReader reader(10);
    std::vector<Event> events;
    EXPECT_TRUE(reader.feed("data: 12345\ndata: 1234\n\n", events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(reader.feed("data: 123456\ndata: 12345\n", events));
    EXPECT_TRUE(reader.failed());
}

}  // namespace
}  // namespace klv::mcp_protocol
