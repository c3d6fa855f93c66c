#pragma once
// CommandOutput (what one remote command produced), CommandSnippet (a saved command) and
// CommandSnippetInput (what the page sends to save one).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace klv::models {

struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = 0;
    bool success = false;

    bool operator==(const CommandOutput&) const = default;
};

// The launcher's notes, appended to stderr.
inline constexpr std::string_view kTimeoutNote = "Remote command exceeded its execution timeout.";
inline constexpr std::string_view kCancelledNote = "Remote command cancelled by operator.";
// The bound of each captured stream, and the line that ends a standard output cut at it.
inline constexpr std::string_view kStreamBound = "4 MiB";
inline constexpr std::string_view kStdoutCutNote = "[Kelvantrim: stdout truncated after 4 MiB]";
inline constexpr std::string_view kUndeliveredNote =
    "Kelvantrim could not deliver the full command to ssh";

struct CommandSnippet {
    std::string id;
    std::string label;
    std::string command;
    std::vector<std::string> tags;
    std::string created_at;
    std::string updated_at;

    bool operator==(const CommandSnippet&) const = default;
};

struct CommandSnippetInput {
    std::optional<std::string> id;
    std::string label;
    std::string command;
    std::vector<std::string> tags;

    bool operator==(const CommandSnippetInput&) const = default;
};

}  // namespace klv::models

template <>
struct klv::records::Schema<klv::models::CommandOutput> {
    using R = klv::models::CommandOutput;
    static constexpr std::string_view name = "CommandOutput";
    static constexpr auto fields = std::tuple{
        field("stdout", &R::stdout_text, kRequired), field("stderr", &R::stderr_text, kRequired),
        field("exit_code", &R::exit_code, kRequired), field("success", &R::success, kRequired)};
};

template <>
struct klv::records::Schema<klv::models::CommandSnippet> {
    using R = klv::models::CommandSnippet;
    static constexpr std::string_view name = "CommandSnippet";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("label", &R::label, kRequired),
                                              field("command", &R::command, kRequired),
                                              field("tags", &R::tags),
                                              field("created_at", &R::created_at),
                                              field("updated_at", &R::updated_at)};
};

template <>
struct klv::records::Schema<klv::models::CommandSnippetInput> {
    using R = klv::models::CommandSnippetInput;
    static constexpr std::string_view name = "CommandSnippetInput";
    static constexpr auto fields =
        std::tuple{field("id", &R::id), field("label", &R::label, kRequired),
                   field("command", &R::command, kRequired), field("tags", &R::tags)};
};
