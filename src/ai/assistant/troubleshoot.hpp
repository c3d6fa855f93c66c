#pragma once
// Guided troubleshooting: the model picks read-only recipes from the application's own catalogue
// for a question about one server, and later answers the question from the evidence of those
// runs, every claim citing the evidence ids it rests on. The model never runs anything; what it
// proposes outside the rules is refused or counted as unsupported.

#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant/actions.hpp"

namespace klv::ai_actions::troubleshoot {

extern const std::string_view kPlanPrompt;    // 1190 characters
extern const std::string_view kAnswerPrompt;  // 823 characters

// The trimmed, checked and masked question.
Outcome<std::string> question(std::string_view text);
Outcome<Prompt> plan_prompt(const TroubleshootPlan& action);
// Recalls the runs (each once), checks them and numbers their evidence.
Outcome<Prompt> answer_prompt(const Troubleshoot& action);

PlanAnswer checks(std::string_view reply);
TroubleshootAnswer answer(std::string_view reply, const std::vector<Cited>& cited);

}  // namespace klv::ai_actions::troubleshoot
