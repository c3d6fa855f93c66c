#include "sync/engine/signals.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "sync/engine/sync_keys.hpp"

namespace klv::sync_worker {
namespace {

using sync_engine::EngineError;
using sync_engine::EngineStatus;

bool something_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

EngineStatus restore_one(SharedDatabase& database, const std::filesystem::path& keys,
                         const std::filesystem::path& path) {
    if (something_at(path)) {
        if (auto r = sync_keys::restrict_dir(keys); !r)
            return std::unexpected(EngineError::local(r.error()));
        if (auto r = sync_keys::restrict_dir(path.parent_path()); !r)
            return std::unexpected(EngineError::local(r.error()));
        return {};
    }
    const sync_secrets::OsSecrets secrets;
    sync_engine::Device device{database, secrets, keys};
    auto binding = sync_engine::bound(device);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto opened = sync_engine::local_keys(secrets, *binding);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto lock = database.lock();
    if (auto on = sync_engine::ensure_enabled(*lock); !on) return on;
    auto mapping =
        sync_store::mapping_for_local(*lock, sync_store::ItemKind::SshKey, path.string());
    if (!mapping) return std::unexpected(EngineError::local(std::move(mapping.error())));
    if (!*mapping)
        return std::unexpected(
            EngineError::key_restore("this device has no synced copy of the key"));
    if ((*mapping)->deleted)
        return std::unexpected(EngineError::key_restore("the key was deleted from sync"));
    if (auto r = sync_engine::restore_key_file_strict(keys, *opened, **mapping); !r) return r;
    if (!something_at(path))
        return std::unexpected(EngineError::key_restore(
            "the synced copy could not be decrypted with this device's sync key"));
    return {};
}

}  // namespace

Worker* registered(const dispatch::StateRegistry& states) {
    return states.get<Worker>().get();
}

void nudge(const dispatch::StateRegistry& states) {
    if (auto* w = registered(states)) w->nudge();
}

void request_sync(const dispatch::StateRegistry& states) {
    if (auto* w = registered(states)) w->request_sync();
}

EngineStatus forget_device(sync_engine::Device& device, Worker* worker) {
    auto result = sync_engine::forget_device_secrets(device, false);
    if (worker) worker->forget_remote_key();
    return result;
}

void signed_out(SharedDatabase& database) {
    const sync_secrets::OsSecrets secrets;
    sync_engine::Device device{database, secrets, keys_dir()};
    if (auto r = forget_device(device, nullptr); !r)
        startup_report::warn("could not turn sync off or remove the sync key: " + r.error().text());
}

std::expected<void, std::string> ensure_server_key_files(SharedDatabase& database,
                                                         const models::Server& server) {
    std::vector<std::filesystem::path> paths;
    if (server.private_key_path && !server.private_key_path->empty())
        paths.emplace_back(*server.private_key_path);
    for (const auto& hop : server.route) {
        auto auth = models::RouteHop::auth(hop);
        if (auth.kind == models::HopAuth::Kind::key_file) paths.emplace_back(auth.key_path);
    }
    if (paths.empty()) return {};
    const std::filesystem::path keys = keys_dir();
    for (const auto& path : paths) {
        if (!sync_keys::is_managed(keys, path)) continue;
        if (auto r = restore_one(database, keys, path); !r) {
            const std::string message = r.error().text();
            startup_report::warn("could not restore a synced SSH key: " + message);
            return std::unexpected("The synced SSH key is missing on this device. " + message);
        }
    }
    return {};
}

}  // namespace klv::sync_worker
