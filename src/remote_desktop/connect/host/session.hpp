#pragma once
// One hosted session: the race for a transport, then the encrypted channel to the viewer with
// the description of this computer, the capture loop on "connect-capture", the input thread on
// "connect-input", and a serve loop over the viewer's records, the capture loop's output, the
// owner's commands and two one-second tickers, until something ends it. It returns the reason,
// which the owner turns into its hang-up and the end it shows.
//
// Module klv_connect_host (src/remote_desktop/connect/host/): this computer's side of a hosted
// Connect session (namespace `remote_connect::host`): the session (`session.hpp`), the transport
// race (`race.hpp`), `install` (`install.hpp`), the queues between the session and its threads
// (`Mailbox`, `Sender`, which closes its queue when dropped; `ControlGrant` with its epoch and
// pending count; `InputCommand`), and the thread "connect-input" (`spawn_input_thread`,
// `to_display_space`): the viewer's batches replayed through the desktop's injector while their
// grant holds, text typed 16 characters at a time, everything let go when the queue closes; and the
// thread "connect-capture" (`media_loop` over a `MediaWorld` of capturer, display list, encoder
// maker and pointer query, on an injected clock; `MediaCommand`, `MediaOut` with its bounded queue
// of 8): the picture scaled to at most 3840 x 2160, encoded and split, paced by the quality and by
// at most 4 unacknowledged payloads, capture outages retried with a doubling pause, encoder
// failures survived four times, oversized frames halving the bitrate, the pointer reported in the
// encoded picture's pixels through one process-wide X connection. It is a window module: it is
// linked into kelvantrim-desktop.so.

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "remote_desktop/connect/channel/secure.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/host/media.hpp"
#include "remote_desktop/connect/host/race.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"
#include "remote_desktop/media/x11/input.hpp"

namespace klv::remote_connect::host {

struct HostConnected {
    transport::Path path = transport::Path::direct;
};
struct HostPermissionsApplied {
    bool control = false;
    bool clipboard = false;
};
using HostUpdate = std::variant<HostConnected, HostPermissionsApplied>;

struct HostRunInputs {
    int listener = -1;  // owned; -1 when none could be bound
    std::vector<in_addr> offered;
    std::string session_id;
    std::shared_ptr<Queue<HostCommand>> commands;
    secure::RecordSealer sealer;
    secure::RecordOpener opener;
    std::shared_ptr<Queue<signaling::Relay>> relay;
    protocol::Permissions permissions;
    media::Codec codec = media::Codec::jpeg;
    bool view_only = false;
    std::function<void(const HostUpdate&)> on_update;
};

// What a session reaches outside itself; the defaults are this computer's.
struct HostWorld {
    clock::Clock* clock = &clock::system();  // the tickers, the silence and the round trips
    std::shared_ptr<media::x11::HostDesktop> desktop;
    // Runs a clipboard job where it may wait on the desktop (the runtime's waiting lane).
    std::function<void(std::function<void()>)> run_blocking;
    MediaWorld media;
    std::function<std::string()> hostname;
    std::function<std::string()> os_label;
    RaceLimits race;
    secure::Timings channel;
    // A serving session that hears nothing at all for this long has lost its viewer.
    std::chrono::milliseconds silence{30'000};
    std::chrono::milliseconds join_limit{500};
};
HostWorld system_host_world();

// The whole session on the calling thread; returns its end reason.
std::string run(HostRunInputs inputs, HostWorld world = system_host_world());

// This computer's name as the viewer sees it: trimmed, without trailing ".local", "unknown"
// when nothing is left.
std::string host_name_label(std::string raw);

// The bitrate target's ceiling for a picture of w x h at a quality.
std::uint32_t bitrate_ceiling(media::Quality quality, std::uint32_t w, std::uint32_t h);
// One housekeeping step of the bitrate: from `current` (0: the ceiling) by the round trip.
std::uint32_t adapt_bitrate(std::uint32_t current, std::uint32_t ceiling, double rtt_ms);

// Waits at most `limit` for `done`, looking every 10 ms.
bool join_within(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace klv::remote_connect::host
