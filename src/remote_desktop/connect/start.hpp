#pragma once
// This computer's call to another device: the request checked, the link awaited, the call sent
// to the service with a fresh key's commitment, and the service's reply (the session id) awaited.
// From then on the call is driven by the events the signalling client and the viewer run send.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "remote_desktop/connect/manager.hpp"

namespace klv::remote_connect {

struct StartRequest {
    std::string user;
    std::string device_id;
    std::string mode;  // "control" or "view"
    std::vector<std::string> codecs;
    ViewerChannel events;
    FrameChannel frames;
};

struct StartLimits {
    std::chrono::milliseconds online{10'000};
    std::chrono::milliseconds reply{15'000};
};

// The session id the service gave the call, or why there is none.
std::expected<std::string, ConnectError> start_call(ConnectManager& manager, StartRequest request,
                                                    StartLimits limits = {});

// The codecs this computer can show, in the page's order, repeats kept.
std::vector<std::string> supported_codecs(const std::vector<std::string>& offered);

}  // namespace klv::remote_connect
