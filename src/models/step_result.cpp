#include "models/step_result.hpp"

namespace klv::runbook_runner {

std::vector<std::size_t> rollback_order(const std::vector<models::RunbookStep>& steps,
                                        const std::vector<models::StepResult>& results) {
    std::vector<std::size_t> order;
    for (std::size_t i = results.size(); i-- > 0;) {
        const auto& r = results[i];
        if (r.status == "success" && !r.rollback_of && i < steps.size() && steps[i].rollback)
            order.push_back(i);
    }
    return order;
}

}  // namespace klv::runbook_runner
