#include "models/record_redaction.hpp"

#include "store/redaction/redaction.hpp"

namespace klv::redaction {

models::CommandOutput redact_command_output(models::CommandOutput output) {
    output.stdout_text = redact(output.stdout_text);
    output.stderr_text = redact(output.stderr_text);
    return output;
}

models::StepResult redact_step_result(models::StepResult result) {
    result.name = redact(result.name);
    result.command = redact(result.command);
    result.stdout_text = redact(result.stdout_text);
    result.stderr_text = redact(result.stderr_text);
    result.status = redact(result.status);
    return result;
}

}  // namespace klv::redaction
