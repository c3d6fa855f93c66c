#include "store/keyring/memory_backend.hpp"

namespace klv::vault::platform {

class MemoryEntry final : public KeyringEntry {
  public:
    MemoryEntry(std::shared_ptr<MemoryBackend> owner, std::string key, bool legacy)
        : owner_(std::move(owner)), key_(std::move(key)), legacy_(legacy) {}

    LayerResult<std::string> get() override {
        std::unique_lock lock(owner_->mutex_);
        if (!legacy_) owner_->reads_released_.wait(lock, [&] { return !owner_->reads_held_; });
        if (auto failure = failed()) return std::unexpected(*failure);
        auto& store = legacy_ ? owner_->legacy_ : owner_->items_;
        auto it = store.find(key_);
        if (it == store.end()) return std::unexpected(LayerError::none());
        return it->second;
    }

    LayerResult<void> set(std::string_view value) override {
        std::lock_guard lock(owner_->mutex_);
        if (legacy_)
            return std::unexpected(LayerError::other("legacy kernel keys are never written"));
        if (auto failure = failed()) return std::unexpected(*failure);
        if (owner_->write_refusal_)
            return std::unexpected(LayerError::other(*owner_->write_refusal_));
        owner_->items_[key_] = std::string(value);
        return {};
    }

    LayerResult<void> remove() override {
        std::lock_guard lock(owner_->mutex_);
        if (auto failure = failed()) return std::unexpected(*failure);
        if (!legacy_ && owner_->delete_refusal_)
            return std::unexpected(LayerError::other(*owner_->delete_refusal_));
        auto& store = legacy_ ? owner_->legacy_ : owner_->items_;
        if (store.erase(key_) == 0) return std::unexpected(LayerError::none());
        return {};
    }

  private:
    std::optional<LayerError> failed() const {
        if (legacy_ || !owner_->failure_) return std::nullopt;
        return LayerError::other(*owner_->failure_);
    }

    std::shared_ptr<MemoryBackend> owner_;
    std::string key_;
    bool legacy_;
};

LayerResult<std::unique_ptr<KeyringEntry>> MemoryBackend::open(const ItemSpec& spec) {
    if (spec.username.empty())
        return std::unexpected(LayerError::other("service and user must not be empty"));
    return std::make_unique<MemoryEntry>(shared_from_this(), spec.username, false);
}

std::unique_ptr<KeyringEntry> MemoryBackend::open_legacy(std::string_view description) {
    return std::make_unique<MemoryEntry>(shared_from_this(), std::string(description), true);
}

void MemoryBackend::fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

void MemoryBackend::refuse_writes(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    write_refusal_ = std::move(message);
}

void MemoryBackend::hold_reads(bool held) {
    {
        std::lock_guard lock(mutex_);
        reads_held_ = held;
    }
    reads_released_.notify_all();
}

void MemoryBackend::refuse_deletes(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    delete_refusal_ = std::move(message);
}

std::map<std::string, std::string> MemoryBackend::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

void MemoryBackend::plant_legacy(std::string description, std::string value) {
    std::lock_guard lock(mutex_);
    legacy_[std::move(description)] = std::move(value);
}

std::map<std::string, std::string> MemoryBackend::legacy_keys() const {
    std::lock_guard lock(mutex_);
    return legacy_;
}

ScopedMemoryKeyring::ScopedMemoryKeyring()
    : backend_(std::make_shared<MemoryBackend>()), previous_(set_backend(backend_)) {}

ScopedMemoryKeyring::~ScopedMemoryKeyring() {
    set_backend(std::move(previous_));
}

}  // namespace klv::vault::platform
