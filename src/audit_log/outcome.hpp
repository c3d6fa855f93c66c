#pragma once
// How a command's result becomes its audit record: the classification of an error into an
// outcome and a short detail (never the error's message), the completion of an event from a
// result, and the two helpers that emit it and hand the result back untouched.

#include <expected>
#include <string>
#include <utility>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::audit_log {

struct Classification {
    AuditOutcome outcome;
    std::string detail;
};

Classification classify(const DomainError& error);
// The error half of with_result.
void complete_from_error(AuditEvent& event, const DomainError& error);

template <class T>
AuditEvent with_result(AuditEvent event, const std::expected<T, DomainError>& result) {
    if (result) {
        event.outcome = event.fixed_outcome.value_or(AuditOutcome::ok);
    } else {
        complete_from_error(event, result.error());
    }
    return event;
}

template <class T>
std::expected<T, DomainError> observe(AuditEvent event, std::expected<T, DomainError> result) {
    writer::emit(with_result(std::move(event), result));
    return result;
}

template <class T>
std::expected<T, DomainError> denied_only(AuditEvent event, std::expected<T, DomainError> result) {
    if (!result && classify(result.error()).outcome == AuditOutcome::denied)
        writer::emit(with_result(std::move(event), result));
    return result;
}

}  // namespace klv::audit_log
