#pragma once
// The choice of the one transport a hosted session runs on. The viewer dials the addresses this
// computer offered and, when the service offers one, the relay; every transport first proves
// with the viewer's HELLO that it carries this session, then the first whose next record opens
// as START wins. Everything the race started ends with it, whatever the outcome.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "remote_desktop/connect/channel/secure.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"

namespace klv::remote_connect::host {

struct RaceLimits {
    std::chrono::milliseconds deadline{25'000};
    std::chrono::milliseconds handshake{25'000};
    std::chrono::milliseconds relay_connect{10'000};
    // The viewer dials at most this many candidates at once; more handshakes than that at the
    // same time cannot come from it.
    std::size_t max_handshakes = 16;
    secure::Timings secure;
};

struct RaceInputs {
    int listener = -1;             // owned from now on; -1 when none could be bound
    std::vector<in_addr> offered;  // the addresses offered to the viewer as direct candidates
    std::string session_id;
    std::shared_ptr<secure::PeerHelloGate> gate;
    std::shared_ptr<const transport::Bytes> host_hello;  // sealed once, sent on every transport
    std::shared_ptr<Queue<signaling::Relay>> relay;      // one offer, or closed when none comes
    RaceLimits limits;
};

struct Established {
    transport::Transport transport;
    secure::RecordOpener opener;
};

class Race {
  public:
    // Starts the accept loop ("connect-accept") and the relay task ("connect-io").
    explicit Race(RaceInputs inputs);
    // Abandons a race still running; nothing it started is left waiting.
    ~Race();
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    // Chooses, on the calling thread: the transport with the opener, "no transport reached the
    // viewer", "the viewer did not connect in time", or "abandoned" after abandon().
    Result<Established> choose();
    // From any thread: choose() returns at once and everything the race started stops.
    void abandon();

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    void end();
};

// The race on the calling thread, ended whatever the outcome.
Result<Established> establish(RaceInputs inputs);

// Watches the owner while the race runs: SetPermissions replaces `permissions`; the reason of
// the first End; none once the queue closes or `stop` is set.
std::optional<std::string> wait_for_end(Queue<HostCommand>& commands,
                                        protocol::Permissions& permissions,
                                        const std::atomic<bool>& stop);

namespace testing {
// Threads of races (accept loops, handshakes, relay tasks) alive in this process.
std::size_t race_threads();
}  // namespace testing

}  // namespace klv::remote_connect::host
