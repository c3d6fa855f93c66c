#pragma once
// Runbook records: the stored runbook (Runbook), the parsed document (RunbookSpec) with its steps,
// failure choice and variable rules. Steps and variable rules are read from YAML
// (records::read_yaml, models/yaml_reader.hpp); the parsed document is only written as JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "models/yaml_reader.hpp"

namespace klv::models {

struct Runbook {
    std::string id;
    std::string name;
    std::string description;
    std::string content_yaml;
    bool builtin = false;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Runbook&) const = default;
};

enum class OnFailure { stop, rollback };

enum class VariableKind { string, integer, enum_, boolean, host, secret };

struct VariableSpec {
    VariableKind type = VariableKind::string;
    std::optional<std::string> default_;
    std::optional<std::string> pattern;
    std::optional<std::uint64_t> max_length;
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    std::optional<std::vector<std::string>> options;

    bool operator==(const VariableSpec&) const = default;
};

struct RunbookStep {
    std::string name;
    std::string command;
    bool requires_confirmation = false;
    std::optional<std::string> success_pattern;
    std::optional<std::string> failure_pattern;
    std::optional<std::string> rollback;
    std::optional<std::uint64_t> timeout_seconds;
    std::optional<std::string> id;
    std::optional<std::string> when;
    bool continue_on_error = false;

    bool operator==(const RunbookStep&) const = default;
};

struct RunbookSpec {
    std::string name;
    std::string description;
    std::optional<std::string> target_os;
    std::map<std::string, std::string> variables;
    std::map<std::string, VariableSpec> variable_types;  // byte order of the names
    std::vector<RunbookStep> steps;
    std::optional<OnFailure> on_failure;
    bool auto_safe = false;

    bool operator==(const RunbookSpec&) const = default;
};

// YAML readers for the document reader of the runbook engine; `source` is the document text.
Result<RunbookStep> read_step_yaml(const YAML::Node& node, std::string_view source,
                                   std::string_view path);
Result<std::vector<RunbookStep>> read_steps_yaml(const YAML::Node& node, std::string_view source,
                                                 std::string_view path = "steps");
Result<std::optional<OnFailure>> read_on_failure_yaml(const YAML::Node& node,
                                                      std::string_view source,
                                                      std::string_view path = "on_failure");
Result<VariableSpec> read_variable_spec_yaml(const YAML::Node& node, std::string_view source,
                                             std::string_view path);

}  // namespace klv::models

template <>
struct klv::records::Enum<klv::models::OnFailure> {
    using E = klv::models::OnFailure;
    static constexpr std::string_view name = "OnFailure";
    static constexpr std::array values = {std::pair{E::stop, std::string_view("stop")},
                                          std::pair{E::rollback, std::string_view("rollback")}};
};

template <>
struct klv::records::Enum<klv::models::VariableKind> {
    using E = klv::models::VariableKind;
    static constexpr std::string_view name = "VariableKind";
    static constexpr std::array values = {std::pair{E::string, std::string_view("string")},
                                          std::pair{E::integer, std::string_view("integer")},
                                          std::pair{E::enum_, std::string_view("enum")},
                                          std::pair{E::boolean, std::string_view("boolean")},
                                          std::pair{E::host, std::string_view("host")},
                                          std::pair{E::secret, std::string_view("secret")}};
};

template <>
struct klv::records::Schema<klv::models::Runbook> {
    using R = klv::models::Runbook;
    static constexpr std::string_view name = "Runbook";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("name", &R::name, kRequired),
                                              field("description", &R::description),
                                              field("content_yaml", &R::content_yaml, kRequired),
                                              field("builtin", &R::builtin, kRequired),
                                              field("created_at", &R::created_at),
                                              field("updated_at", &R::updated_at)};
};

template <>
struct klv::records::Schema<klv::models::VariableSpec> {
    using R = klv::models::VariableSpec;
    static constexpr std::string_view name = "VariableSpec";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{field("type", &R::type, kRequired),
                                              field("default", &R::default_, kOmitDefault),
                                              field("pattern", &R::pattern, kOmitDefault),
                                              field("max_length", &R::max_length, kOmitDefault),
                                              field("min", &R::min, kOmitDefault),
                                              field("max", &R::max, kOmitDefault),
                                              field("options", &R::options, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::models::RunbookStep> {
    using R = klv::models::RunbookStep;
    static constexpr std::string_view name = "RunbookStep";
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired),
                   field("command", &R::command, kRequired),
                   field("requires_confirmation", &R::requires_confirmation),
                   field("success_pattern", &R::success_pattern),
                   field("failure_pattern", &R::failure_pattern),
                   field("rollback", &R::rollback),
                   field("timeout_seconds", &R::timeout_seconds, kOmitDefault),
                   field("id", &R::id, kOmitDefault),
                   field("when", &R::when, kOmitDefault),
                   field("continue_on_error", &R::continue_on_error, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::models::RunbookSpec> {
    using R = klv::models::RunbookSpec;
    static constexpr std::string_view name = "RunbookSpec";
    static constexpr auto fields =
        std::tuple{field("name", &R::name),
                   field("description", &R::description),
                   field("target_os", &R::target_os),
                   field("variables", &R::variables),
                   field("variable_types", &R::variable_types, kOmitDefault),
                   field("steps", &R::steps),
                   field("on_failure", &R::on_failure),
                   field("auto_safe", &R::auto_safe, kOmitDefault)};
};
