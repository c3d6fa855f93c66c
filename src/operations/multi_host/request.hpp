#pragma once
// What the page asks for when it starts a multi-host run, and the checks the run engine makes on
// it before any server is contacted (the command's own checks against the store and the
// organisation policy come first, in commands.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "models/server.hpp"
#include "operations/rolling.hpp"

namespace klv::multi_host {

inline constexpr std::size_t kMaxTargets = 50;
inline constexpr std::size_t kMaxCommandBytes = 16384;
inline constexpr std::size_t kMaxRunIdBytes = 64;
inline constexpr std::uint32_t kMaxConcurrency = 8;

struct MultiHostRequest {
    std::optional<std::string> run_id;
    std::vector<std::string> server_ids;
    std::string command;
    std::uint32_t concurrency = 0;
    bool production_confirmed = false;
    bool destructive_confirmed = false;
    std::optional<rolling::Rolling> rolling;
    std::optional<std::string> health_check;

    bool operator==(const MultiHostRequest&) const = default;
};

// The engine's checks in their order; the first refusal's message, or nothing. `servers` are the
// loaded targets in request order. The check of an already active run id is the engine's, made
// when it registers the run.
std::optional<std::string> engine_refusal(const MultiHostRequest& request,
                                          const std::vector<models::Server>& servers);

// "a, b · rolling, batches of 2 with a health check": the targets as the audit log names them.
std::string describe_targets(const MultiHostRequest& request);

}  // namespace klv::multi_host

template <>
struct klv::records::Schema<klv::multi_host::MultiHostRequest> {
    using R = klv::multi_host::MultiHostRequest;
    static constexpr std::string_view name = "MultiHostRequest";
    static constexpr auto fields =
        std::tuple{field("run_id", &R::run_id),
                   field("server_ids", &R::server_ids, kRequired),
                   field("command", &R::command, kRequired),
                   field("concurrency", &R::concurrency, kRequired),
                   field("production_confirmed", &R::production_confirmed, kRequired),
                   field("destructive_confirmed", &R::destructive_confirmed, kRequired),
                   field("rolling", &R::rolling),
                   field("health_check", &R::health_check)};
};
