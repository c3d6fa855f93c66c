#pragma once
// The viewer side of a Connect session, from the host's answer to the end of the view: the
// offered addresses dialled in parallel, the relay when none of them answers, the channel on the
// first proven transport, and then the host's records passed to the page as events and binary
// video frames while the page's commands go to the host. It needs no X library: any desktop role
// can view.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "remote_desktop/connect/channel/secure.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"

namespace klv::remote_connect::viewer {

struct ViewerRunInputs {
    std::string session_id;
    std::vector<sockaddr_in> candidates;  // in the host's order; at most 16 are dialled
    std::string sas;
    secure::RecordSealer sealer;
    secure::RecordOpener opener;
    std::shared_ptr<Inner> inner;  // the hang-up to the service, the state at the end
    ViewerChannel events;
    FrameChannel frames;
    std::shared_ptr<Queue<ViewerCommand>> commands;
    std::optional<signaling::Relay> relay;
};

struct ViewerLimits {
    clock::Clock* clock = &clock::system();  // the ticker, the round trips and the silence
    std::chrono::milliseconds dial{1'500};
    std::chrono::milliseconds direct_wait{2'000};
    std::chrono::milliseconds relay_connect{10'000};
    secure::Timings secure;
    // A view that hears nothing at all from the host for this long has lost it.
    std::chrono::milliseconds silence{30'000};
};

inline constexpr std::size_t kMaxDials = 16;

// The whole view on the calling thread ("connect-viewer" when spawned); returns its end reason.
std::string run(ViewerRunInputs inputs, ViewerLimits limits = {});
// The inputs of a view from what the manager hands its runner once the host's answer is in.
ViewerRunInputs inputs_of(ViewerRun run, std::shared_ptr<Inner> inner);
// Makes the manager run every accepted call's view with `run`.
void install(Inner& inner);
// Starts the run on a thread of its own, which nobody joins.
Status spawn(ViewerRunInputs inputs, ViewerLimits limits = {});

// The binary frame the page gets for a video body of at least 13 bytes: the codec, the
// keyframe flag, seq, the timestamp, the payload.
transport::Bytes frame_message(media::Codec codec, transport::ByteView body);
// The statistics of one window: rounded half away from zero, within 32 bits.
std::uint32_t rate(double value);

}  // namespace klv::remote_connect::viewer
