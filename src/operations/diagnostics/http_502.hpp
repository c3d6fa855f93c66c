#pragma once
// The judges and the conclusion of the HTTP 502 recipe: whether nginx runs, what its error log
// says about its upstreams, where its configuration sends requests, and whether something listens
// there or the socket files exist.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

// The upstream failures counted in nginx error-log lines, and the upstream the last counted line
// that names one names.
struct UpstreamErrors {
    std::optional<std::string> upstream;
    std::uint64_t refused = 0;
    std::uint64_t timed_out = 0;
    std::uint64_t closed = 0;
    std::uint64_t no_live = 0;
    std::uint64_t permission = 0;
    std::uint64_t missing = 0;

    // "connection refused ×3 · timed out ×1"; empty when nothing was counted.
    std::string summary() const;
    std::uint64_t total() const;
    bool operator==(const UpstreamErrors&) const = default;
};

UpstreamErrors upstream_errors(std::string_view log);
// The targets of nginx's pass directives and upstream server lines ("127.0.0.1:8080",
// "backend", "unix:/run/php.sock"), without duplicates, in the order first seen.
std::vector<std::string> upstream_targets(std::string_view config);

Finding judge_nginx_state(const JudgeInput& input);
Finding judge_nginx_errors(const JudgeInput& input);
Finding judge_nginx_upstreams(const JudgeInput& input);
Finding judge_listeners(const JudgeInput& input);
Finding judge_upstream_sockets(const JudgeInput& input);

std::vector<Cause> conclude_http_502(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
