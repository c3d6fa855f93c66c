#pragma once
// The presence cache of this process: the tabs each window of the page reports open, and the
// latest judged document per organisation. Whoever also needs the database takes its lock first.

#include <chrono>
#include <compare>
#include <map>
#include <mutex>
#include <string>

#include "models/record.hpp"
#include "team/presence/document.hpp"

namespace klv::presence {

// One open terminal or file browser tab of a saved server.
struct OpenSession {
    std::string server_id;
    std::string kind;  // "terminal" or "files"
    bool operator==(const OpenSession&) const = default;
    std::strong_ordering operator<=>(const OpenSession&) const = default;
};

using OpenSince = std::map<OpenSession, std::chrono::system_clock::time_point>;

struct State {
    std::mutex mutex;
    // Per window label ("main" for the first window): each window reports only its own tabs.
    std::map<std::string, OpenSince> open_sessions;
    std::map<std::string, Snapshot> snapshots;  // by organisation id

    // What this device has open in all windows; a tab open in two windows counts from the
    // earlier time. The caller holds `mutex`.
    OpenSince open_union() const;
};

State& STATE();

}  // namespace klv::presence

template <>
struct klv::records::Schema<klv::presence::OpenSession> {
    using R = klv::presence::OpenSession;
    static constexpr std::string_view name = "OpenSession";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("kind", &R::kind, kRequired)};
};
