#pragma once
// Opening a saved server in the AnyDesk client installed on this computer: where the client is
// (a custom path from the settings, else the usual places), its start with the target and the
// options, and a short watch of its first moments that catches an immediate failure. The client
// is never killed: it runs on its own once handed the target.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "models/anydesk_target.hpp"
#include "models/record.hpp"
#include "os/process_group.hpp"

namespace klv::anydesk_adapter {

// The `options` of anydesk_launch; unknown keys are ignored.
struct AnyDeskOptions {
    bool file_transfer = false;
    bool fullscreen = false;
};

// What detection found.
struct ClientStatus {
    bool supported_platform = true;
    bool installed = false;
    std::optional<std::string> path;
    bool custom_path = false;
    std::optional<std::string> method;  // always "cli" here
    bool supports_options = true;
    std::optional<std::string> problem;
    std::optional<std::string> problem_code;
};

// What a launch did: "handed_off" (the client ended with success within the watch) or
// "client_running".
struct LaunchOutcome {
    std::string state;
    std::string path;
    std::vector<std::string> ignored_options;
};

inline constexpr std::string_view kNotInstalledCode = "not_installed";
inline constexpr std::string_view kNotInstalledMessage =
    "AnyDesk is not installed (or not in a standard location)";
inline constexpr std::string_view kCustomPathMissingCode = "custom_path_missing";
inline constexpr std::string_view kCustomPathMissingMessage =
    "the AnyDesk path set in Settings does not exist";

// How long the watch looks at a started client.
inline constexpr std::chrono::milliseconds kWatchPeriod{1500};
inline constexpr std::chrono::milliseconds kWatchPoll{50};

// The client to start: only the trimmed custom path when one is set (not blank), else the first
// regular file of "anydesk" on PATH, /usr/bin, /usr/local/bin and /opt/anydesk. Never fails.
ClientStatus detect(const std::optional<std::string>& custom_path);

// The watch's answer while it looks at a started client.
enum class Watch { running, handed_off };

// Looks at `child` without blocking every 50 ms of `clock` for 1.5 s: handed_off when it ended
// with status 0, running when it still runs at the end; the failure text when it ended otherwise
// or could not be asked.
std::expected<Watch, std::string> observe(process_group::Child& child, clock::Clock& clock);

// Checks the target, finds the client, starts it (all three standard streams on the null
// device) and watches it; a client still running is then reaped in the background.
std::expected<LaunchOutcome, std::string> launch(std::string_view target, bool file_transfer,
                                                 bool fullscreen,
                                                 const std::optional<std::string>& custom_path,
                                                 clock::Clock& clock);

}  // namespace klv::anydesk_adapter

template <>
struct klv::records::Schema<klv::anydesk_adapter::AnyDeskOptions> {
    using R = klv::anydesk_adapter::AnyDeskOptions;
    static constexpr std::string_view name = "AnyDeskOptions";
    static constexpr auto fields =
        std::tuple{field("file_transfer", &R::file_transfer), field("fullscreen", &R::fullscreen)};
};

template <>
struct klv::records::Schema<klv::anydesk_adapter::ClientStatus> {
    using R = klv::anydesk_adapter::ClientStatus;
    static constexpr std::string_view name = "ClientStatus";
    static constexpr auto fields = std::tuple{field("supported_platform", &R::supported_platform),
                                              field("installed", &R::installed),
                                              field("path", &R::path),
                                              field("custom_path", &R::custom_path),
                                              field("method", &R::method),
                                              field("supports_options", &R::supports_options),
                                              field("problem", &R::problem),
                                              field("problem_code", &R::problem_code)};
};

template <>
struct klv::records::Schema<klv::anydesk_adapter::LaunchOutcome> {
    using R = klv::anydesk_adapter::LaunchOutcome;
    static constexpr std::string_view name = "LaunchOutcome";
    static constexpr auto fields = std::tuple{field("state", &R::state), field("path", &R::path),
                                              field("ignored_options", &R::ignored_options)};
};
