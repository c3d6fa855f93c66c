#pragma once
// An in-memory keyring for the unit tests of modules that store secrets: install it with
// vault::platform::set_backend, or with ScopedMemoryKeyring for one test. It keeps Secret Service
// items by reference and legacy kernel keys by description, and can be told to fail like an
// unavailable Secret Service. The keyring's own tests use the real Secret Service instead.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/keyring/backend.hpp"

namespace klv::vault::platform {

class MemoryBackend final : public KeyringBackend,
                            public std::enable_shared_from_this<MemoryBackend> {
  public:
    LayerResult<std::unique_ptr<KeyringEntry>> open(const ItemSpec& spec) override;
    std::unique_ptr<KeyringEntry> open_legacy(std::string_view description) override;

    // While set, every Secret Service read, write and delete fails with this message.
    void fail_with(std::optional<std::string> message);
    // While set, only writes fail with this message (reads and deletes still work).
    void refuse_writes(std::optional<std::string> message);
    // While set, only deletes fail with this message.
    void refuse_deletes(std::optional<std::string> message);
    // While held, every Secret Service read waits, as for a keyring that waits to be unlocked;
    // releasing lets the waiting reads go on.
    void hold_reads(bool held);
    // The stored items' values by reference.
    std::map<std::string, std::string> items() const;
    void plant_legacy(std::string description, std::string value);
    std::map<std::string, std::string> legacy_keys() const;

  private:
    friend class MemoryEntry;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    std::map<std::string, std::string> legacy_;
    std::optional<std::string> failure_;
    std::optional<std::string> write_refusal_;
    std::optional<std::string> delete_refusal_;
    bool reads_held_ = false;
    std::condition_variable reads_released_;
};

// Installs a fresh MemoryBackend for its lifetime and restores the previous backend after.
class ScopedMemoryKeyring {
  public:
    ScopedMemoryKeyring();
    ~ScopedMemoryKeyring();
    ScopedMemoryKeyring(const ScopedMemoryKeyring&) = delete;
    ScopedMemoryKeyring& operator=(const ScopedMemoryKeyring&) = delete;
    MemoryBackend& operator*() const { return *backend_; }
    MemoryBackend* operator->() const { return backend_.get(); }

  private:
    std::shared_ptr<MemoryBackend> backend_;
    std::shared_ptr<KeyringBackend> previous_;
};

}  // namespace klv::vault::platform
