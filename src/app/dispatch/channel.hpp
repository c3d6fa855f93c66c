#pragma once
// The streaming channel of a command: a per-session byte stream to the calling window, opened by
// the dispatcher under the id that the page chose before it made the call.
//
// The hand-over, the same for every streaming command: the page picks a fresh id (a UUID text),
// starts pulling the channel and passes the id as the JSON string of the channel argument. The
// dispatcher checks the id, opens the channel with that id to the calling window before the body
// runs, and closes it when the body fails, so that the page sees its end. A body that succeeds
// owns the channel and closes it when it is done.
//
// Every message on a channel is one frame: 1 byte of kind (0 binary, 1 JSON text in UTF-8), the
// body's length as 4 bytes big-endian, then the body. A frame is queued whole, so frames of
// different senders never interleave.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace klv::dispatch {

enum class FrameKind : std::uint8_t { binary = 0, json = 1 };

// One channel as a command body sees it. Thread-safe.
class OutputChannel {
  public:
    virtual ~OutputChannel() = default;
    virtual const std::string& id() const = 0;
    // Queues one frame; waits while the page is behind. Fails once the channel is closed (by the
    // body, the page or the window's end).
    virtual Status send_frame(FrameKind kind, std::string_view body) = 0;
    // As send_frame, but fails at once when the page is behind.
    virtual Status try_send_frame(FrameKind kind, std::string_view body) = 0;
    // The page receives what is queued, then the end. Safe to call more than once.
    virtual void close() = 0;
    virtual bool closed() const = 0;

    // A JSON frame of `value` as compact text (member order kept).
    Status send_json(const nlohmann::ordered_json& value);
};

// The window shell's side, registered as a state by the desktop's start-up. `open` opens a
// channel with exactly this id to the window `label`; an id already open fails with an error
// whose "errno" link carries EEXIST.
struct ChannelOpener {
    static constexpr std::string_view kStateName = "output channels";
    std::function<Result<std::shared_ptr<OutputChannel>>(std::string_view label,
                                                         std::string_view id)>
        open;
};

inline constexpr std::size_t kMaxChannelIdLen = 64;
inline constexpr std::string_view kChannelIdMessage =
    "the output channel id must be 1 to 64 letters, digits or '-'";
inline constexpr std::string_view kChannelInUseMessage = "this output channel is already in use";

// 1 to 64 ASCII letters, digits and "-".
bool valid_channel_id(std::string_view id);

}  // namespace klv::dispatch
