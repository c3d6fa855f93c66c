#pragma once
// The memory keyring, except that chosen references cannot be deleted (as a Secret Service item
// whose collection refuses the change): for the paths where a delete fails but reads work.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "store/keyring/memory_backend.hpp"

namespace klv::test {

class UndeletableKeyring final : public vault::platform::KeyringBackend {
  public:
    UndeletableKeyring() : previous_(vault::platform::set_backend(nullptr)) {
        vault::platform::set_backend(std::shared_ptr<KeyringBackend>(this, [](auto*) {}));
    }
    ~UndeletableKeyring() override { vault::platform::set_backend(previous_); }

    void refuse_delete(std::string reference) {
        std::lock_guard lock(mutex_);
        refused_.insert(std::move(reference));
    }
    void allow_all() {
        std::lock_guard lock(mutex_);
        refused_.clear();
    }
    vault::platform::MemoryBackend& memory() { return *memory_; }

    vault::platform::LayerResult<std::unique_ptr<vault::platform::KeyringEntry>> open(
        const vault::platform::ItemSpec& spec) override {
        auto inner = memory_->open(spec);
        if (!inner) return inner;
        return std::unique_ptr<vault::platform::KeyringEntry>(
            new Entry(this, spec.username, std::move(*inner)));
    }
    std::unique_ptr<vault::platform::KeyringEntry> open_legacy(std::string_view d) override {
        return memory_->open_legacy(d);
    }

  private:
    class Entry final : public vault::platform::KeyringEntry {
      public:
        Entry(UndeletableKeyring* owner, std::string ref,
              std::unique_ptr<vault::platform::KeyringEntry> inner)
            : owner_(owner), ref_(std::move(ref)), inner_(std::move(inner)) {}
        vault::platform::LayerResult<std::string> get() override { return inner_->get(); }
        vault::platform::LayerResult<void> set(std::string_view v) override {
            return inner_->set(v);
        }
        vault::platform::LayerResult<void> remove() override {
            {
                std::lock_guard lock(owner_->mutex_);
                if (owner_->refused_.contains(ref_))
                    return std::unexpected(
                        vault::platform::LayerError::other("the collection refused the change"));
            }
            return inner_->remove();
        }

      private:
        UndeletableKeyring* owner_;
        std::string ref_;
        std::unique_ptr<vault::platform::KeyringEntry> inner_;
    };

    std::shared_ptr<vault::platform::MemoryBackend> memory_ =
        std::make_shared<vault::platform::MemoryBackend>();
    std::shared_ptr<KeyringBackend> previous_;
    std::mutex mutex_;
    std::set<std::string> refused_;
};

}  // namespace klv::test
