#pragma once
// Redaction of the records that carry command output out of the backend.

#include "models/command_output.hpp"
#include "models/step_result.hpp"

namespace klv::redaction {

// stdout and stderr redacted; exit code and success unchanged. Waits for the start-up preload.
models::CommandOutput redact_command_output(models::CommandOutput output);
// name, command, stdout, stderr and status redacted; exit_code and rollback_of unchanged.
models::StepResult redact_step_result(models::StepResult result);

}  // namespace klv::redaction
