#include "app/dispatch/app_state.hpp"

#include "store/redaction/redaction.hpp"

namespace klv {

SharedDatabase::Lock SharedDatabase::lock() {
    redaction::wait_for_preload();
    return Lock(mutex_, connection_);
}

std::expected<void, DomainError> require_unlocked(AppState& state) {
    if (state.app_lock.is_locked()) return std::unexpected(DomainError::app_locked(""));
    return {};
}

}  // namespace klv
