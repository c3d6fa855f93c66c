#pragma once
// The records a viewer and this host exchange about the shared screen: the viewer's input events,
// its quality preset, the video codec and the description of one host display. Their JSON forms
// come from the record layer: an input event is one object whose member `t` names its kind, every
// field of a kind is required and other members are ignored; the three enumerations are strings
// without a fallback; a display has its eight members required and writes a non-finite scale as
// null.
//
// Module klv_remote_media (src/remote_desktop/media/): the host media of screen sharing that needs
// no X or codec library (namespace `remote_connect::media`): the records a viewer and the host
// exchange (`InputEvent`, a tagged union of `MouseMove`, `MouseButtonEvent`, `Wheel`, `Key`,
// `Text`, `ReleaseAll`; `MouseButton`, `Quality`, `Codec`; `DisplayInfo`), `Frame` with
// `copy_from_rows`, the `VideoEncoder` interface, `target_bitrate_kbps`, `scaled_size`, the
// bilinear scaler `scale::scale_with` (bands on "scale-worker" threads), `split_encoded`,
// `available_processors` (the affinity count), and `x11::host_supported` and
// `x11::os_release_label` (environment and file only).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "models/record.hpp"

namespace klv::remote_connect::media {

enum class MouseButton { left, middle, right, back, forward };
enum class Quality { speed, balanced, quality };
enum class Codec { h264, jpeg };

struct MouseMove {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MouseMove&) const = default;
};
struct MouseButtonEvent {
    MouseButton button = MouseButton::left;
    bool down = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MouseButtonEvent&) const = default;
};
// In 1/120 of a click; positive dy turns up, positive dx right.
struct Wheel {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Wheel&) const = default;
};
// `code` names a physical key as the browser's KeyboardEvent.code does ("KeyA", "ShiftLeft").
struct Key {
    std::string code;
    bool down = false;
    bool operator==(const Key&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct ReleaseAll {
    bool operator==(const ReleaseAll&) const = default;
};

using InputEvent = std::variant<MouseMove, MouseButtonEvent, Wheel, Key, Text, ReleaseAll>;

struct DisplayInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    float scale = 1.0F;
    bool primary = false;
    bool operator==(const DisplayInfo&) const = default;
};

// The name a codec has in messages about payload sizes ("H264", "Jpeg").
std::string_view codec_message_name(Codec codec);

}  // namespace klv::remote_connect::media

template <>
struct klv::records::Enum<klv::remote_connect::media::MouseButton> {
    using E = klv::remote_connect::media::MouseButton;
    static constexpr std::string_view name = "MouseButton";
    static constexpr std::array values = {std::pair{E::left, std::string_view("left")},
                                          std::pair{E::middle, std::string_view("middle")},
                                          std::pair{E::right, std::string_view("right")},
                                          std::pair{E::back, std::string_view("back")},
                                          std::pair{E::forward, std::string_view("forward")}};
};

template <>
struct klv::records::Enum<klv::remote_connect::media::Quality> {
    using E = klv::remote_connect::media::Quality;
    static constexpr std::string_view name = "Quality";
    static constexpr std::array values = {std::pair{E::speed, std::string_view("speed")},
                                          std::pair{E::balanced, std::string_view("balanced")},
                                          std::pair{E::quality, std::string_view("quality")}};
};

template <>
struct klv::records::Enum<klv::remote_connect::media::Codec> {
    using E = klv::remote_connect::media::Codec;
    static constexpr std::string_view name = "Codec";
    static constexpr std::array values = {std::pair{E::h264, std::string_view("h264")},
                                          std::pair{E::jpeg, std::string_view("jpeg")}};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::MouseMove> {
    using R = klv::remote_connect::media::MouseMove;
    static constexpr std::string_view name = "MouseMove";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("x", &R::x, kRequired), field("y", &R::y, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::MouseButtonEvent> {
    using R = klv::remote_connect::media::MouseButtonEvent;
    static constexpr std::string_view name = "MouseButton";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("button", &R::button, kRequired), field("down", &R::down, kRequired),
                   field("x", &R::x, kRequired), field("y", &R::y, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::Wheel> {
    using R = klv::remote_connect::media::Wheel;
    static constexpr std::string_view name = "Wheel";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("dx", &R::dx, kRequired), field("dy", &R::dy, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::Key> {
    using R = klv::remote_connect::media::Key;
    static constexpr std::string_view name = "Key";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("code", &R::code, kRequired), field("down", &R::down, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::Text> {
    using R = klv::remote_connect::media::Text;
    static constexpr std::string_view name = "Text";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("text", &R::text, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::ReleaseAll> {
    using R = klv::remote_connect::media::ReleaseAll;
    static constexpr std::string_view name = "ReleaseAll";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{};
};

template <>
struct klv::records::Union<klv::remote_connect::media::InputEvent> {
    static constexpr std::string_view name = "InputEvent";
    static constexpr std::string_view tag = "t";
    static constexpr std::array names = {
        std::string_view("mouse_move"), std::string_view("mouse_button"),
        std::string_view("wheel"),      std::string_view("key"),
        std::string_view("text"),       std::string_view("release_all")};
};

template <>
struct klv::records::Schema<klv::remote_connect::media::DisplayInfo> {
    using R = klv::remote_connect::media::DisplayInfo;
    static constexpr std::string_view name = "DisplayInfo";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("index", &R::index, kRequired), field("name", &R::name, kRequired),
                   field("width", &R::width, kRequired), field("height", &R::height, kRequired),
                   field("x", &R::x, kRequired),         field("y", &R::y, kRequired),
                   field("scale", &R::scale, kRequired), field("primary", &R::primary, kRequired)};
};
