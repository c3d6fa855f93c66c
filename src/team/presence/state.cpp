#include "team/presence/state.hpp"

namespace klv::presence {

OpenSince State::open_union() const {
    OpenSince out;
    for (const auto& [window, open] : open_sessions)
        for (const auto& [session, since] : open) {
            auto [at, added] = out.emplace(session, since);
            if (!added && since < at->second) at->second = since;
        }
    return out;
}

State& STATE() {
    static State state;
    return state;
}

}  // namespace klv::presence
