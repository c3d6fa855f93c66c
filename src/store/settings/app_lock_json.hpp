#pragma once
// The JSON forms of the app lock's reports to the page, through the record layer:
//   AppLockState   {"configured":bool,"locked":bool,"idle_lock_in_secs":n|null,"recovery":...|null}
//   LockRecovery   {"kind":"verifier_missing"|"keyring_unavailable"|"still_verifying",
//                   "message":text,"reset_allowed":bool}
//   BiometricStatus {"available":bool,"enabled":bool}

#include "models/record.hpp"
#include "store/app_lock/app_lock.hpp"

template <>
struct klv::records::Enum<klv::app_lock::RecoveryKind> {
    using E = klv::app_lock::RecoveryKind;
    static constexpr std::string_view name = "RecoveryKind";
    static constexpr std::array values = {
        std::pair{E::VerifierMissing, std::string_view("verifier_missing")},
        std::pair{E::KeyringUnavailable, std::string_view("keyring_unavailable")},
        std::pair{E::StillVerifying, std::string_view("still_verifying")}};
};

template <>
struct klv::records::Schema<klv::app_lock::LockRecovery> {
    using R = klv::app_lock::LockRecovery;
    static constexpr std::string_view name = "LockRecovery";
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind, kRequired), field("message", &R::message, kRequired),
                   field("reset_allowed", &R::reset_allowed, kRequired)};
};

template <>
struct klv::records::Schema<klv::app_lock::AppLockState> {
    using R = klv::app_lock::AppLockState;
    static constexpr std::string_view name = "AppLockState";
    static constexpr auto fields = std::tuple{
        field("configured", &R::configured, kRequired), field("locked", &R::locked, kRequired),
        field("idle_lock_in_secs", &R::idle_lock_in_secs), field("recovery", &R::recovery)};
};

template <>
struct klv::records::Schema<klv::app_lock::BiometricStatus> {
    using R = klv::app_lock::BiometricStatus;
    static constexpr std::string_view name = "BiometricStatus";
    static constexpr auto fields = std::tuple{field("available", &R::available, kRequired),
                                              field("enabled", &R::enabled, kRequired)};
};
