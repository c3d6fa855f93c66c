#include "remote_desktop/connect/protocol/protocol.hpp"

#include <fmt/format.h>

#include <string_view>

namespace klv::remote_connect::protocol {

namespace {

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint32_t get_u32(ByteView b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}
std::uint64_t get_u64(ByteView b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = (v << 8) | b[i];
    return v;
}

template <class T>
Bytes json_record(std::uint8_t t, const T& value) {
    std::string text;
    records::write_to(text, value);
    Bytes out;
    out.reserve(text.size() + 1);
    out.push_back(t);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

template <class T>
Result<T> read_body(ByteView body) {
    return records::read<T>(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

template <class T>
Result<Message> json_message(ByteView body) {
    auto r = read_body<T>(body);
    if (!r) return std::unexpected(std::move(r.error()));
    return Message{std::move(*r)};
}

}  // namespace

Bytes u64_body(std::uint8_t t, std::uint64_t value) {
    Bytes out;
    out.reserve(9);
    out.push_back(t);
    put_u64(out, value);
    return out;
}

Result<Bytes> encode(const Message& message) {
    struct Visitor {
        Bytes operator()(const Hello& m) const { return json_record(tag::kHello, m); }
        Bytes operator()(const HostInfo& m) const { return json_record(tag::kHostInfo, m); }
        Bytes operator()(const VideoFormat& m) const { return json_record(tag::kVideoFormat, m); }
        Bytes operator()(const Video& m) const {
            Bytes out;
            out.reserve(m.body.size() + 1);
            out.push_back(tag::kVideo);
            out.insert(out.end(), m.body.begin(), m.body.end());
            return out;
        }
        Bytes operator()(const FrameAck& m) const {
            Bytes out{tag::kFrameAck};
            put_u32(out, m.frame_id);
            put_u32(out, m.decode_ms);
            return out;
        }
        Bytes operator()(const Cursor& m) const {
            Bytes out{tag::kCursor};
            put_u32(out, static_cast<std::uint32_t>(m.x));
            put_u32(out, static_cast<std::uint32_t>(m.y));
            out.push_back(m.visible ? 1 : 0);
            return out;
        }
        Bytes operator()(const Start&) const { return Bytes{tag::kStart}; }
        Bytes operator()(const Input& m) const { return json_record(tag::kInput, m.events); }
        Bytes operator()(const Clipboard& m) const {
            return json_record(tag::kClipboard, ClipboardText{m.text});
        }
        Bytes operator()(const Control& m) const { return json_record(tag::kControl, m); }
        Bytes operator()(const Permissions& m) const { return json_record(tag::kPermissions, m); }
        Bytes operator()(const Ping& m) const { return u64_body(tag::kPing, m.value); }
        Bytes operator()(const Pong& m) const { return u64_body(tag::kPong, m.value); }
        Bytes operator()(const Bye& m) const { return json_record(tag::kBye, m); }
    };
    // The record layer's writer cannot fail (text that is not UTF-8 becomes U+FFFD).
    return std::visit(Visitor{}, message);
}

Result<Message> decode(ByteView record) {
    if (record.empty()) return fail("empty record");
    const std::uint8_t t = record[0];
    const ByteView body = record.subspan(1);
    switch (t) {
        case tag::kHello:
            return json_message<Hello>(body);
        case tag::kHostInfo:
            return json_message<HostInfo>(body);
        case tag::kVideoFormat:
            return json_message<VideoFormat>(body);
        case tag::kVideo:
            if (body.size() < 13) return fail("short video frame");
            return Message{Video{Bytes(body.begin(), body.end())}};
        case tag::kFrameAck:
            if (body.size() != 8) return fail("bad frame ack");
            return Message{FrameAck{get_u32(body), get_u32(body.subspan(4))}};
        case tag::kCursor:
            if (body.size() != 9) return fail("bad cursor");
            return Message{Cursor{static_cast<std::int32_t>(get_u32(body)),
                                  static_cast<std::int32_t>(get_u32(body.subspan(4))),
                                  body[8] != 0}};
        case tag::kStart:
            if (!body.empty()) return fail("bad start");
            return Message{Start{}};
        case tag::kInput: {
            auto events = read_body<std::vector<media::InputEvent>>(body);
            if (!events) return std::unexpected(std::move(events.error()));
            bool within = events->size() <= kMaxInputEvents;
            for (const auto& e : *events)
                if (const auto* text = std::get_if<media::Text>(&e);
                    text && text->text.size() > kMaxTextEvent)
                    within = false;
            if (!within) return fail("input record over the event or text limit");
            return Message{Input{std::move(*events)}};
        }
        case tag::kClipboard: {
            if (record.size() > kMaxClipboardRecord) return fail("clipboard too large");
            auto c = read_body<ClipboardText>(body);
            if (!c) return std::unexpected(std::move(c.error()));
            return Message{Clipboard{std::move(c->text)}};
        }
        case tag::kControl:
            return json_message<Control>(body);
        case tag::kPermissions:
            return json_message<Permissions>(body);
        case tag::kPing:
        case tag::kPong: {
            if (body.size() != 8) return fail("bad ping");
            const std::uint64_t v = get_u64(body);
            if (t == tag::kPing) return Message{Ping{v}};
            return Message{Pong{v}};
        }
        case tag::kBye:
            return json_message<Bye>(body);
        default:
            return fail(fmt::format("unknown record kind 0x{:02x}", t));
    }
}

}  // namespace klv::remote_connect::protocol
