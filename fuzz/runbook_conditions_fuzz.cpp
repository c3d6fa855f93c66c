// The condition parser on arbitrary text: a condition or one message, and a parsed condition
// evaluates to a truth value, no value or a message against facts with and without results.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runbooks/conditions.hpp"

using namespace klv::runbook_conditions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto condition = parse(text);
    if (!condition) {
        if (condition.error().empty()) __builtin_trap();
        return 0;
    }
    const std::map<std::string, std::string> variables{{"a", "1"}, {"mode", "safe"}, {"n", " 7 "}};
    const std::vector<std::string> tags{"prod"};
    const klv::models::StepResult result{.stdout_text = "ok", .status = "ok"};
    std::map<std::string, const klv::models::StepResult*> table;
    for (const auto& id : condition->step_ids())
        table[id] = &result;
    for (const Facts& facts :
         {Facts{&variables, &tags, &table}, Facts{&variables, nullptr, nullptr}}) {
        auto truth = condition->root->truth(facts);
        if (!truth && truth.error().empty()) __builtin_trap();
    }
    (void)condition->var_names();
    (void)condition->reads_tags();
    return 0;
}
