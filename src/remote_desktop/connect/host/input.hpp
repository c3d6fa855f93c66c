#pragma once
// The thread "connect-input" of a hosted session: the viewer's input replayed on this desktop,
// pointer positions mapped from the picture the viewer sees to the display being shared.
// Injection happens on this thread only.

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "remote_desktop/connect/host/queues.hpp"
#include "remote_desktop/media/x11/input.hpp"

namespace klv::remote_connect::host {

struct InputThread {
    Sender<InputCommand> commands;
    // Not joined by the session: the thread ends by itself after its final release.
    std::thread thread;
};

// Starts "connect-input" over the desktop's injector. The thread ends once `commands` is dropped
// and what was queued before is replayed.
Result<InputThread> spawn_input_thread(std::shared_ptr<media::x11::HostDesktop> desktop,
                                       std::shared_ptr<ControlGrant> grant);

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};
// A point of a `frame_w` x `frame_h` picture as a point of the `display_w` x `display_h` display:
// the centre of the picture's pixel lands in the display pixel that holds it. An axis whose sizes
// agree, or where either is 0, is left as it is.
Point to_display_space(std::int32_t display_w, std::int32_t display_h, std::int32_t frame_w,
                       std::int32_t frame_h, Point p);

}  // namespace klv::remote_connect::host
