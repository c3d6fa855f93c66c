#pragma once
// The process explorer: the listing script and its reader (every process with owner, resource
// use, start time and full command line), and the signal script, which re-checks the target on
// the server (still there, same start time, owned by the login user unless root, not part of its
// own connection) before it sends TERM or KILL. Pure: the commands run the scripts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/command_output.hpp"
#include "models/record.hpp"
#include "operations/marker_sections.hpp"

namespace klv::process_explorer {

struct ProcessRow {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t uid = 0;
    std::string user;
    double cpu = 0;
    double mem = 0;
    std::uint64_t rss_kb = 0;
    std::uint64_t elapsed_secs = 0;
    std::string stat;
    std::string comm;
    std::string args;
    std::int64_t started_at = 0;
    bool session = false;

    bool operator==(const ProcessRow&) const = default;
};

struct ProcessList {
    std::vector<ProcessRow> processes;
    std::uint32_t login_uid = 0;
    std::int64_t collected_at_ms = 0;

    bool operator==(const ProcessList&) const = default;
};

enum class SignalOutcome { sent, gone, changed, not_owner, session, failed };

struct SignalResult {
    SignalOutcome outcome = SignalOutcome::failed;
    std::string name;
    std::string message;

    bool operator==(const SignalResult&) const = default;
};

// The tolerance, in seconds, between a row's start time and the process's start time now.
inline constexpr std::int64_t kStartTolerance = 3;
inline constexpr std::size_t kMaxArgsChars = 2048;

std::string_view outcome_name(SignalOutcome outcome);

// The listing's error when its output passed what a capture keeps.
inline constexpr std::string_view kTooLargeMessage = "the process list is larger than 4 MiB";

// The listing script with the markers of one run.
std::string list_script(const service_inventory::Markers& markers);
// The signal script for one process; `signal` is "TERM" or "KILL".
std::string signal_script(const service_inventory::Markers& markers, std::uint32_t pid,
                          std::int64_t started_at, std::string_view signal);

struct Fields {
    std::vector<std::string_view> fields;
    std::string_view rest;
};
// The first `n` white-space separated fields of `line` and the rest (trailing white space
// removed), or nothing when the line runs out before the n-th field starts.
std::optional<Fields> fields(std::string_view line, std::size_t n);

// "{description} did not complete: {detail}": the trimmed standard error, or the exit status.
std::string incomplete(std::string_view description, const models::CommandOutput& run);

// The listing's output as a ProcessList; the error is the message for the page.
std::expected<ProcessList, std::string> parse_list(const models::CommandOutput& run,
                                                   const service_inventory::Markers& markers,
                                                   std::int64_t collected_at_ms);
// The signal script's output; the error is the message for the page.
std::expected<SignalResult, std::string> parse_signal(const models::CommandOutput& run,
                                                      const service_inventory::Markers& markers);

// The text cut to `max_chars` characters with "…" behind when it is longer.
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace klv::process_explorer

template <>
struct klv::records::Schema<klv::process_explorer::ProcessRow> {
    using R = klv::process_explorer::ProcessRow;
    static constexpr std::string_view name = "ProcessRow";
    static constexpr auto fields =
        std::tuple{field("pid", &R::pid),        field("ppid", &R::ppid),
                   field("uid", &R::uid),        field("user", &R::user),
                   field("cpu", &R::cpu),        field("mem", &R::mem),
                   field("rss_kb", &R::rss_kb),  field("elapsed_secs", &R::elapsed_secs),
                   field("stat", &R::stat),      field("comm", &R::comm),
                   field("args", &R::args),      field("started_at", &R::started_at),
                   field("session", &R::session)};
};

template <>
struct klv::records::Schema<klv::process_explorer::ProcessList> {
    using R = klv::process_explorer::ProcessList;
    static constexpr std::string_view name = "ProcessList";
    static constexpr auto fields =
        std::tuple{field("processes", &R::processes), field("login_uid", &R::login_uid),
                   field("collected_at_ms", &R::collected_at_ms)};
};

template <>
struct klv::records::Enum<klv::process_explorer::SignalOutcome> {
    using E = klv::process_explorer::SignalOutcome;
    static constexpr std::string_view name = "SignalOutcome";
    static constexpr std::array values = {std::pair{E::sent, std::string_view("sent")},
                                          std::pair{E::gone, std::string_view("gone")},
                                          std::pair{E::changed, std::string_view("changed")},
                                          std::pair{E::not_owner, std::string_view("not_owner")},
                                          std::pair{E::session, std::string_view("session")},
                                          std::pair{E::failed, std::string_view("failed")}};
};

template <>
struct klv::records::Schema<klv::process_explorer::SignalResult> {
    using R = klv::process_explorer::SignalResult;
    static constexpr std::string_view name = "SignalResult";
    static constexpr auto fields = std::tuple{
        field("outcome", &R::outcome), field("name", &R::name), field("message", &R::message)};
};
