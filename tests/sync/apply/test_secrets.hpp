#pragma once
// A secret store in memory that can refuse reads or writes of chosen entries, like a Secret
// Service that is locked or gone, and counts what it was asked to do.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "store/keyring/os_secrets.hpp"

namespace klv::test {

class TestSecrets final : public sync_secrets::SecretStore {
  public:
    Result<std::optional<std::string>> get(std::string_view ref) const override {
        std::lock_guard lock(mutex_);
        if (fail_all || fail_reads.contains(std::string(ref))) return fail("the keyring is locked");
        auto it = items.find(std::string(ref));
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Status set(std::string_view ref, std::string_view value) const override {
        std::lock_guard lock(mutex_);
        if (fail_all || fail_writes.contains(std::string(ref)))
            return fail("the keyring refused the write");
        items[std::string(ref)] = std::string(value);
        ++writes;
        return {};
    }
    Status remove(std::string_view ref) const override {
        std::lock_guard lock(mutex_);
        if (fail_all) return fail("the keyring refused the removal");
        items.erase(std::string(ref));
        ++removals;
        return {};
    }
    std::optional<std::string> at(const std::string& ref) const {
        std::lock_guard lock(mutex_);
        auto it = items.find(ref);
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    mutable std::map<std::string, std::string> items;
    std::set<std::string> fail_reads, fail_writes;
    bool fail_all = false;
    mutable int writes = 0, removals = 0;

  private:
    mutable std::mutex mutex_;
};

}  // namespace klv::test
