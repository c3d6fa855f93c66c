#pragma once
// The keyring-backed secret store that the inventory and sync pass around: get, set and delete
// by reference over vault::platform. It exists as an object so that callers name the store they
// read from; every value still goes through vault::platform (and so through the redactor).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::sync_secrets {

class OsSecrets {
  public:
    Result<std::optional<std::string>> get(std::string_view reference) const {
        return vault::platform::get_secret(reference);
    }
    Status set(std::string_view reference, std::string_view value) const {
        return vault::platform::set_secret(reference, value);
    }
    Status remove(std::string_view reference) const {
        return vault::platform::delete_secret(reference);
    }
    // The store as a plain reader.
    vault::platform::SecretReader reader() const {
        return [](std::string_view reference) { return vault::platform::get_secret(reference); };
    }
};

}  // namespace klv::sync_secrets
