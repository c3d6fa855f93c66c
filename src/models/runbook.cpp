#include "models/runbook.hpp"

namespace klv::models {

Result<RunbookStep> read_step_yaml(const YAML::Node& node, std::string_view source,
                                   std::string_view path) {
    return records::read_yaml<RunbookStep>(node, source, path);
}

Result<std::vector<RunbookStep>> read_steps_yaml(const YAML::Node& node, std::string_view source,
                                                 std::string_view path) {
    return records::read_yaml<std::vector<RunbookStep>>(node, source, path);
}

Result<std::optional<OnFailure>> read_on_failure_yaml(const YAML::Node& node,
                                                      std::string_view source,
                                                      std::string_view path) {
    return records::read_yaml<std::optional<OnFailure>>(node, source, path);
}

Result<VariableSpec> read_variable_spec_yaml(const YAML::Node& node, std::string_view source,
                                             std::string_view path) {
    return records::read_yaml<VariableSpec>(node, source, path);
}

}  // namespace klv::models
