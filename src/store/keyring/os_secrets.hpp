#pragma once
// The secret store that the inventory and sync pass around: get, set and remove by reference.
// OsSecrets is the one over the OS keyring (vault::platform, and so the redactor); tests hand
// the sync engine a store of their own that fails on demand.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::sync_secrets {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // None when no entry exists.
    virtual Result<std::optional<std::string>> get(std::string_view reference) const = 0;
    virtual Status set(std::string_view reference, std::string_view value) const = 0;
    // An absent entry counts as removed.
    virtual Status remove(std::string_view reference) const = 0;
};

class OsSecrets final : public SecretStore {
  public:
    Result<std::optional<std::string>> get(std::string_view reference) const override {
        return vault::platform::get_secret(reference);
    }
    Status set(std::string_view reference, std::string_view value) const override {
        return vault::platform::set_secret(reference, value);
    }
    Status remove(std::string_view reference) const override {
        return vault::platform::delete_secret(reference);
    }
    // The store as a plain reader.
    vault::platform::SecretReader reader() const {
        return [](std::string_view reference) { return vault::platform::get_secret(reference); };
    }
};

}  // namespace klv::sync_secrets
