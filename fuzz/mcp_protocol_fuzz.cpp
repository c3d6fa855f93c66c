// What an MCP server sends, on either transport: the line reader and the event-stream reader fed
// the input in pieces of sizes the input itself chooses, which must give what one piece gives,
// and every line and event read as a message. Nothing crashes, and a message that reads writes
// back to text that reads to the same kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/mcp/protocol/framing.hpp"
#include "ai/mcp/protocol/messages.hpp"

namespace {

namespace mp = klv::mcp_protocol;

template <class Reader, class Item>
bool feed_in_pieces(Reader& reader, std::string_view text, std::size_t step,
                    std::vector<Item>& out) {
    bool ok = true;
    for (std::size_t at = 0; at < text.size() && ok; at += step)
        ok = reader.feed(text.substr(at, step), out);
    return ok;
}

void read_each(std::string_view text) {
    auto message = mp::read_message(text);
    if (!message) return;
    std::string written;
    switch (message->kind) {
        case mp::Kind::request:
            written = mp::request_text(message->id, message->method, message->params);
            break;
        case mp::Kind::notification:
            written = mp::notification_text(message->method, message->params);
            break;
        case mp::Kind::result:
            written = mp::result_text(message->id, message->result);
            break;
        case mp::Kind::error:
            written = mp::error_text(message->id, message->error_code, message->error_message);
            break;
    }
    auto again = mp::read_message(written);
    if (!again || again->kind != message->kind) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 17;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::size_t kLimit = 4096;  // small, so the limit's own path is reached

    std::vector<std::string> whole_lines, piece_lines;
    mp::LineReader whole(kLimit), pieces(kLimit);
    const bool whole_ok = whole.feed(text, whole_lines);
    const bool pieces_ok = feed_in_pieces(pieces, text, step, piece_lines);
    if (whole_ok != pieces_ok || (whole_ok && whole_lines != piece_lines)) __builtin_trap();
    for (const auto& line : whole_lines)
        read_each(line);

    std::vector<mp::Event> whole_events, piece_events;
    mp::EventStreamReader stream(kLimit), piece_stream(kLimit);
    const bool stream_ok = stream.feed(text, whole_events);
    const bool piece_stream_ok = feed_in_pieces(piece_stream, text, step, piece_events);
    if (stream_ok != piece_stream_ok) __builtin_trap();
    if (stream_ok) {
        if (whole_events.size() != piece_events.size()) __builtin_trap();
        for (std::size_t i = 0; i < whole_events.size(); ++i)
            if (whole_events[i].data != piece_events[i].data ||
                whole_events[i].event != piece_events[i].event ||
                whole_events[i].id != piece_events[i].id)
                __builtin_trap();
    }
    for (const auto& event : whole_events)
        read_each(event.data);
    read_each(text);
    return 0;
}
