#include "runbooks/execution/approval_decision.hpp"

namespace klv::runbook_approval {

std::string to_bytes(const SignedDecision& decision) {
    return records::write(decision);
}

Result<SignedDecision> read_decision(std::string_view bytes) {
    return records::read<SignedDecision>(bytes);
}

}  // namespace klv::runbook_approval
