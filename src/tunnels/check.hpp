#pragma once
// The tunnel test's plan and results: which two ends of a saved forward to test and from where
// (the listener and the target, each on this computer or on the server), the outcome of one end,
// and the short script that tries a TCP connection from the server with its reader. Pure: the
// command (tunnels/commands/tunnel_test.cpp) does the probing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.hpp"
#include "models/tunnel.hpp"

namespace klv::tunnel_check {

enum class Side { local, server };
enum class State { ok, failed, cannot_test, not_running, not_applicable };

// One end to test.
struct Probe {
    std::string host;
    std::uint16_t port = 0;
    Side side = Side::local;

    // "host:port", an IPv6 host in square brackets.
    std::string endpoint() const;
    bool operator==(const Probe&) const = default;
};

struct TunnelTestPlan {
    Probe listener;
    std::optional<Probe> target;

    bool operator==(const TunnelTestPlan&) const = default;
};

struct TunnelCheck {
    State state = State::cannot_test;
    Side side = Side::local;
    std::string endpoint;
    std::optional<std::string> method;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> error;

    // This check with its error replaced by the redacted text, or by nothing.
    TunnelCheck with_error(std::optional<std::string_view> text) const;
    bool operator==(const TunnelCheck&) const = default;
};

struct TunnelTestReport {
    TunnelCheck listener;
    TunnelCheck target;

    bool operator==(const TunnelTestReport&) const = default;
};

// Every result line of the server script starts with it.
inline constexpr std::string_view kProbeLabel = "klv-tcp";
inline constexpr std::string_view kNoProbeTool = "neither bash nor nc is installed on the server";
inline constexpr std::string_view kBadHost = "not a valid host name";

TunnelTestPlan plan(const models::Tunnel& tunnel);

// The script that tries host:port from the server: bash's /dev/tcp (under `timeout 5` when
// there is one), else `nc -z -w 5`. No final line feed.
std::string server_script(std::string_view host, std::uint16_t port);

// The check of a server-side end from its run: the last "klv-tcp" line decides; without one,
// "timed out" for an interrupted run, else the last line of its standard error.
TunnelCheck read_server_run(const Probe& probe, std::string_view stdout_text,
                            std::string_view stderr_text, bool interrupted);

}  // namespace klv::tunnel_check

template <>
struct klv::records::Enum<klv::tunnel_check::Side> {
    using E = klv::tunnel_check::Side;
    static constexpr std::string_view name = "TunnelCheckSide";
    static constexpr std::array values = {std::pair{E::local, std::string_view("local")},
                                          std::pair{E::server, std::string_view("server")}};
};

template <>
struct klv::records::Enum<klv::tunnel_check::State> {
    using E = klv::tunnel_check::State;
    static constexpr std::string_view name = "TunnelCheckState";
    static constexpr std::array values = {
        std::pair{E::ok, std::string_view("ok")}, std::pair{E::failed, std::string_view("failed")},
        std::pair{E::cannot_test, std::string_view("cannot_test")},
        std::pair{E::not_running, std::string_view("not_running")},
        std::pair{E::not_applicable, std::string_view("not_applicable")}};
};

template <>
struct klv::records::Schema<klv::tunnel_check::TunnelCheck> {
    using R = klv::tunnel_check::TunnelCheck;
    static constexpr std::string_view name = "TunnelCheck";
    static constexpr auto fields =
        std::tuple{field("state", &R::state),           field("side", &R::side),
                   field("endpoint", &R::endpoint),     field("method", &R::method),
                   field("latency_ms", &R::latency_ms), field("error", &R::error)};
};

template <>
struct klv::records::Schema<klv::tunnel_check::TunnelTestReport> {
    using R = klv::tunnel_check::TunnelTestReport;
    static constexpr std::string_view name = "TunnelTestReport";
    static constexpr auto fields =
        std::tuple{field("listener", &R::listener), field("target", &R::target)};
};
