#pragma once
// The records two devices exchange once a Connect session runs: one tag byte, then a fixed
// big-endian binary body or one compact JSON document. `encode` writes them; `decode` reads the
// plaintext of one opened record and refuses anything that is not exactly one known record.
//
// Module klv_connect_protocol (src/remote_desktop/connect/protocol/): the words of a Connect
// session, pure (no sockets, threads or clock): `remote_connect::protocol` (`Message`, one
// alternative per record kind, `encode`, `decode` with its refusals, `u64_body`; the records
// `Hello`, `Role`, `HostInfo`, `VideoFormat`, `Permissions`, `Control`, `ClipboardText`, `Bye`; the
// limits `kMaxRecord`, `kMaxClipboardRecord`, `kMaxInputEvents`, `kMaxTextEvent`),
// `remote_connect::signaling` (the outgoing builders `hello`, `presence`, `connect` (with the
// caller's optional "account_proof", which "incoming" carries on), `answer_accept`,
// `answer_decline`, `reveal`, `cancel`, `hangup`, each the finished compact text with sorted
// members; `SignalIn`, a tagged union on `type` with the fallback `Unknown`, and `decode` with the
// 65,536-byte limit; `key_b64`, `key_from_b64`, `sas_text`) and `remote_connect::ConnectError` with
// `from_server` and `to_domain_error`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "remote_desktop/media/records.hpp"

namespace klv::remote_connect::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest record, tag included: sealed (16 bytes more) it fits the transports' limit.
inline constexpr std::size_t kMaxRecord = 2'097'200;
// One MiB of clipboard text plus room for its JSON, tag included.
inline constexpr std::size_t kMaxClipboardRecord = 1'048'641;
inline constexpr std::size_t kMaxInputEvents = 512;
inline constexpr std::size_t kMaxTextEvent = 4'096;

namespace tag {
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kHostInfo = 0x02;
inline constexpr std::uint8_t kVideoFormat = 0x03;
inline constexpr std::uint8_t kVideo = 0x04;
inline constexpr std::uint8_t kFrameAck = 0x05;
inline constexpr std::uint8_t kCursor = 0x06;
inline constexpr std::uint8_t kStart = 0x07;
inline constexpr std::uint8_t kInput = 0x10;
inline constexpr std::uint8_t kClipboard = 0x11;
inline constexpr std::uint8_t kControl = 0x12;
inline constexpr std::uint8_t kPermissions = 0x13;
inline constexpr std::uint8_t kPing = 0x1E;
inline constexpr std::uint8_t kPong = 0x1F;
inline constexpr std::uint8_t kBye = 0x20;
}  // namespace tag

enum class Role { host, viewer };

struct Hello {
    Role role = Role::viewer;
    std::string session_id;
    std::string app_version;
    std::string platform;
    bool operator==(const Hello&) const = default;
};

struct Permissions {
    bool control = false;
    bool clipboard = false;
    bool operator==(const Permissions&) const = default;
};

struct HostInfo {
    std::string hostname;
    std::string os;
    std::vector<media::DisplayInfo> displays;
    std::uint32_t active_display = 0;
    media::Codec codec = media::Codec::h264;
    Permissions permissions;
    bool operator==(const HostInfo&) const = default;
};

struct VideoFormat {
    std::uint32_t display = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    media::Codec codec = media::Codec::h264;
    bool operator==(const VideoFormat&) const = default;
};

struct Keyframe {
    bool operator==(const Keyframe&) const = default;
};
struct Display {
    std::uint32_t index = 0;
    bool operator==(const Display&) const = default;
};
struct QualityChange {
    media::Quality value = media::Quality::balanced;
    bool operator==(const QualityChange&) const = default;
};
using Control = std::variant<Keyframe, Display, QualityChange>;

struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
};

struct Bye {
    std::string reason;
    bool operator==(const Bye&) const = default;
};

// The video body whole: the 13-byte header (frame id, key-frame flag, capture time) and the chunk.
struct Video {
    Bytes body;
    bool operator==(const Video&) const = default;
};
struct FrameAck {
    std::uint32_t frame_id = 0;
    std::uint32_t decode_ms = 0;
    bool operator==(const FrameAck&) const = default;
};
struct Cursor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    bool operator==(const Cursor&) const = default;
};
struct Start {
    bool operator==(const Start&) const = default;
};
struct Input {
    std::vector<media::InputEvent> events;
    bool operator==(const Input&) const = default;
};
struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
};
struct Ping {
    std::uint64_t value = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t value = 0;
    bool operator==(const Pong&) const = default;
};

using Message = std::variant<Hello, HostInfo, VideoFormat, Video, FrameAck, Cursor, Start, Input,
                             Clipboard, Control, Permissions, Ping, Pong, Bye>;

// The record bytes of a message. Applies none of the decoder's limits: senders keep to them.
Result<Bytes> encode(const Message& message);
// One record's plaintext as a message, or the refusal of the first rule it breaks.
Result<Message> decode(ByteView record);
// A ping or pong record: the tag, then the value big-endian.
Bytes u64_body(std::uint8_t tag, std::uint64_t value);

}  // namespace klv::remote_connect::protocol

template <>
struct klv::records::Enum<klv::remote_connect::protocol::Role> {
    using E = klv::remote_connect::protocol::Role;
    static constexpr std::string_view name = "Role";
    static constexpr std::array values = {std::pair{E::host, std::string_view("host")},
                                          std::pair{E::viewer, std::string_view("viewer")}};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::Hello> {
    using R = klv::remote_connect::protocol::Hello;
    static constexpr std::string_view name = "Hello";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("role", &R::role, kRequired),
                                              field("session_id", &R::session_id, kRequired),
                                              field("app_version", &R::app_version, kRequired),
                                              field("platform", &R::platform, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::Permissions> {
    using R = klv::remote_connect::protocol::Permissions;
    static constexpr std::string_view name = "Permissions";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("control", &R::control, kRequired),
                                              field("clipboard", &R::clipboard, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::HostInfo> {
    using R = klv::remote_connect::protocol::HostInfo;
    static constexpr std::string_view name = "HostInfo";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("hostname", &R::hostname, kRequired),
                   field("os", &R::os, kRequired),
                   field("displays", &R::displays, kRequired),
                   field("active_display", &R::active_display, kRequired),
                   field("codec", &R::codec, kRequired),
                   field("permissions", &R::permissions, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::VideoFormat> {
    using R = klv::remote_connect::protocol::VideoFormat;
    static constexpr std::string_view name = "VideoFormat";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("display", &R::display, kRequired), field("width", &R::width, kRequired),
                   field("height", &R::height, kRequired), field("codec", &R::codec, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::Keyframe> {
    static constexpr std::string_view name = "Keyframe";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::Display> {
    using R = klv::remote_connect::protocol::Display;
    static constexpr std::string_view name = "Display";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("index", &R::index, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::QualityChange> {
    using R = klv::remote_connect::protocol::QualityChange;
    static constexpr std::string_view name = "Quality";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("value", &R::value, kRequired)};
};

template <>
struct klv::records::Union<klv::remote_connect::protocol::Control> {
    static constexpr std::string_view name = "Control";
    static constexpr std::string_view tag = "t";
    static constexpr std::array names = {std::string_view("keyframe"), std::string_view("display"),
                                         std::string_view("quality")};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::ClipboardText> {
    using R = klv::remote_connect::protocol::ClipboardText;
    static constexpr std::string_view name = "ClipboardText";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("text", &R::text, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::protocol::Bye> {
    using R = klv::remote_connect::protocol::Bye;
    static constexpr std::string_view name = "Bye";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("reason", &R::reason, kRequired)};
};
