// The system backend: the Secret Service through libsecret, legacy values through keyutils.
// libsecret and the GLib libraries under it are opened on first use (base/system_library.hpp),
// so that the roles that never read a secret do not load them.

#include <keyutils.h>
// For the item paths of secret-paths.h: reading many secrets in one request.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/system_library.hpp"
#include "base/try.hpp"
#include "store/keyring/backend.hpp"

namespace klv::vault::platform {
namespace {

// The functions of libsecret, GIO, GObject and GLib called here.
struct SecretApi {
    decltype(&::g_error_free) error_free;
    decltype(&::g_hash_table_new) hash_table_new;
    decltype(&::g_hash_table_insert) hash_table_insert;
    decltype(&::g_hash_table_unref) hash_table_unref;
    decltype(&::g_hash_table_lookup) hash_table_lookup;
    decltype(&::g_str_hash) str_hash;
    decltype(&::g_str_equal) str_equal;
    decltype(&::g_list_free) list_free;
    decltype(&::g_list_free_full) list_free_full;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_strfreev) strfreev;
    decltype(&::g_dbus_error_is_remote_error) dbus_error_is_remote_error;
    decltype(&::g_dbus_error_strip_remote_error) dbus_error_strip_remote_error;
    decltype(&::g_io_error_quark) io_error_quark;
    decltype(&::g_dbus_error_quark) dbus_error_quark;
    decltype(&::secret_item_delete_sync) item_delete_sync;
    decltype(&::secret_item_get_locked) item_get_locked;
    decltype(&::secret_item_get_secret) item_get_secret;
    decltype(&::secret_item_set_secret_sync) item_set_secret_sync;
    decltype(&::secret_service_search_sync) service_search_sync;
    decltype(&::secret_service_store_sync) service_store_sync;
    decltype(&::secret_service_get_sync) service_get_sync;
    decltype(&::secret_service_search_for_dbus_paths_sync) service_search_for_dbus_paths_sync;
    decltype(&::secret_service_get_secrets_for_dbus_paths_sync)
        service_get_secrets_for_dbus_paths_sync;
    decltype(&::secret_value_get) value_get;
    decltype(&::secret_value_new) value_new;
    decltype(&::secret_value_unref) value_unref;
};

Result<SecretApi> load_secret_api() {
    // GLib, GObject and GIO come with libsecret; their functions are found through its handle.
    void* h = KLV_TRY(system_library::open(KLV_LIBSECRET_SONAME));
    SecretApi a{};
    KLV_TRY(system_library::bind(h, "g_error_free", a.error_free));
    KLV_TRY(system_library::bind(h, "g_hash_table_new", a.hash_table_new));
    KLV_TRY(system_library::bind(h, "g_hash_table_insert", a.hash_table_insert));
    KLV_TRY(system_library::bind(h, "g_hash_table_unref", a.hash_table_unref));
    KLV_TRY(system_library::bind(h, "g_hash_table_lookup", a.hash_table_lookup));
    KLV_TRY(system_library::bind(h, "g_str_hash", a.str_hash));
    KLV_TRY(system_library::bind(h, "g_str_equal", a.str_equal));
    KLV_TRY(system_library::bind(h, "g_list_free", a.list_free));
    KLV_TRY(system_library::bind(h, "g_list_free_full", a.list_free_full));
    KLV_TRY(system_library::bind(h, "g_object_unref", a.object_unref));
    KLV_TRY(system_library::bind(h, "g_strfreev", a.strfreev));
    KLV_TRY(system_library::bind(h, "g_dbus_error_is_remote_error", a.dbus_error_is_remote_error));
    KLV_TRY(system_library::bind(h, "g_dbus_error_strip_remote_error",
                                 a.dbus_error_strip_remote_error));
    KLV_TRY(system_library::bind(h, "g_io_error_quark", a.io_error_quark));
    KLV_TRY(system_library::bind(h, "g_dbus_error_quark", a.dbus_error_quark));
    KLV_TRY(system_library::bind(h, "secret_item_delete_sync", a.item_delete_sync));
    KLV_TRY(system_library::bind(h, "secret_item_get_locked", a.item_get_locked));
    KLV_TRY(system_library::bind(h, "secret_item_get_secret", a.item_get_secret));
    KLV_TRY(system_library::bind(h, "secret_item_set_secret_sync", a.item_set_secret_sync));
    KLV_TRY(system_library::bind(h, "secret_service_search_sync", a.service_search_sync));
    KLV_TRY(system_library::bind(h, "secret_service_store_sync", a.service_store_sync));
    KLV_TRY(system_library::bind(h, "secret_service_get_sync", a.service_get_sync));
    KLV_TRY(system_library::bind(h, "secret_service_search_for_dbus_paths_sync",
                                 a.service_search_for_dbus_paths_sync));
    KLV_TRY(system_library::bind(h, "secret_service_get_secrets_for_dbus_paths_sync",
                                 a.service_get_secrets_for_dbus_paths_sync));
    KLV_TRY(system_library::bind(h, "secret_value_get", a.value_get));
    KLV_TRY(system_library::bind(h, "secret_value_new", a.value_new));
    KLV_TRY(system_library::bind(h, "secret_value_unref", a.value_unref));
    return a;
}

const Result<SecretApi>& secret_api() {
    static const Result<SecretApi> loaded = [] {
        auto a = load_secret_api();
        if (!a)
            return Result<SecretApi>(std::unexpected(
                a.error().context("the Secret Service library could not be loaded")));
        return a;
    }();
    return loaded;
}

// Only after SystemBackend::open has loaded it.
const SecretApi& lib() {
    return *secret_api();
}

// Items are matched by their attributes alone (no "xdg:schema" attribute is written or
// required), so that items made by earlier releases and by other tools are found.
const SecretSchema kSchema = {
    "app.kelvantrim.desktop.Keyring",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Why the Secret Service cannot be reached at all, when that is what the error says: the session
// bus is missing or refuses the connection, nothing on it provides the Secret Service (a bus
// without a keyring daemon, which nothing activates), or it does not answer. Nothing for any other
// failure (a locked collection, a refused prompt, a broken item).
std::optional<std::string> unreachable_reason(const GError& error, const std::string& text) {
    if (error.domain == lib().io_error_quark())
        return "there is no D-Bus session bus to reach it through (" + text + ")";
    if (error.domain != lib().dbus_error_quark()) return std::nullopt;
    switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return "no program provides it on this session's D-Bus (" + text + ")";
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
            return "it did not answer (" + text + ")";
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_ADDRESS_IN_USE:
            return "there is no D-Bus session bus to reach it through (" + text + ")";
        default:
            return std::nullopt;
    }
}

// Takes ownership of a GError and turns it into a layer failure.
LayerError from_gerror(GError* error, const char* fallback) {
    if (error == nullptr) return LayerError::other(fallback);
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " says nothing a user can use.
    if (lib().dbus_error_is_remote_error(error)) lib().dbus_error_strip_remote_error(error);
    const std::string text = error->message != nullptr ? error->message : fallback;
    auto reason = unreachable_reason(*error, text);
    lib().error_free(error);
    return reason ? LayerError::cannot_reach(std::move(*reason)) : LayerError::other(text);
}

struct Attributes {
    GHashTable* table = lib().hash_table_new(lib().str_hash, lib().str_equal);
    ~Attributes() { lib().hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    Attributes() = default;
    void add(const char* key, const std::string& value) {
        lib().hash_table_insert(table, const_cast<char*>(key), const_cast<char*>(value.c_str()));
    }
};

constexpr const char* kLockedMessage =
    "the keyring collection holding this secret is locked and was not unlocked";

// Owns the items of a search.
struct Items {
    std::vector<SecretItem*> list;
    Items() = default;
    Items(Items&& other) noexcept : list(std::move(other.list)) { other.list.clear(); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
        for (SecretItem* item : list)
            lib().object_unref(item);
    }
    bool empty() const { return list.empty(); }
};

class SecretServiceEntry final : public KeyringEntry {
  public:
    explicit SecretServiceEntry(ItemSpec spec) : spec_(std::move(spec)) {}

    LayerResult<std::string> get() override {
        auto items = search();
        if (!items) return std::unexpected(items.error());
        if (items->empty()) return std::unexpected(LayerError::none());
        bool unlocked_without_secret = false;
        for (SecretItem* item : items->list) {
            if (lib().item_get_locked(item)) continue;
            SecretValue* secret = lib().item_get_secret(item);
            if (secret == nullptr) {
                unlocked_without_secret = true;
                continue;
            }
            gsize length = 0;
            const gchar* bytes = lib().value_get(secret, &length);
            std::string value(bytes, length);
            lib().value_unref(secret);
            return value;
        }
        if (unlocked_without_secret)
            return std::unexpected(
                LayerError::other("the Secret Service did not hand out the item's secret"));
        // Found, but only behind a lock the user did not open: a failure, not an absence, so
        // that nobody takes a locked keyring for an empty one.
        return std::unexpected(LayerError::other(kLockedMessage));
    }

    LayerResult<void> set(std::string_view value) override {
        // Replace the secret of the item already found by service, username and target, so that
        // an item written by another tool is not shadowed by a second one.
        auto items = search();
        if (!items) return std::unexpected(items.error());
        if (!items->empty()) {
            SecretItem* item = items->list.front();
            if (lib().item_get_locked(item))
                return std::unexpected(LayerError::other(kLockedMessage));
            SecretValue* secret =
                lib().value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
            GError* error = nullptr;
            const gboolean ok = lib().item_set_secret_sync(item, secret, nullptr, &error);
            lib().value_unref(secret);
            if (!ok) return std::unexpected(from_gerror(error, "could not replace the secret"));
            return {};
        }
        // Stored without a schema, so that the item carries exactly these four attributes (a
        // schema would add an "xdg:schema" one).
        Attributes all;
        lookup_attributes(all);
        all.add("application", spec_.application);
        SecretValue* secret =
            lib().value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        GError* error = nullptr;
        const gboolean ok =
            lib().service_store_sync(nullptr, nullptr, all.table, SECRET_COLLECTION_DEFAULT,
                                     spec_.label.c_str(), secret, nullptr, &error);
        lib().value_unref(secret);
        if (!ok) return std::unexpected(from_gerror(error, "could not store the secret"));
        return {};
    }

    LayerResult<void> remove() override {
        auto items = search();
        if (!items) return std::unexpected(items.error());
        if (items->empty()) return std::unexpected(LayerError::none());
        for (SecretItem* item : items->list)
            if (lib().item_get_locked(item))
                return std::unexpected(LayerError::other(kLockedMessage));
        for (SecretItem* item : items->list) {
            GError* error = nullptr;
            if (!lib().item_delete_sync(item, nullptr, &error))
                return std::unexpected(from_gerror(error, "could not delete the item"));
        }
        return {};
    }

  private:
    // Every item of the reference, unlocked where the Secret Service allows it, with secrets.
    LayerResult<Items> search() const {
        Attributes attrs;
        lookup_attributes(attrs);
        GError* error = nullptr;
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                          SECRET_SEARCH_LOAD_SECRETS);
        GList* found =
            lib().service_search_sync(nullptr, &kSchema, attrs.table, flags, nullptr, &error);
        if (error != nullptr) {
            lib().list_free_full(found, lib().object_unref);
            return std::unexpected(from_gerror(error, "search failed"));
        }
        Items items;
        for (GList* l = found; l != nullptr; l = l->next)
            items.list.push_back(static_cast<SecretItem*>(l->data));
        lib().list_free(found);
        return items;
    }

    void lookup_attributes(Attributes& attrs) const {
        attrs.add("service", spec_.service);
        attrs.add("username", spec_.username);
        attrs.add("target", spec_.target);
    }

    ItemSpec spec_;
};

// A "user" key found from the session keyring by its description.
class KernelEntry final : public KeyringEntry {
  public:
    KernelEntry(key_serial_t session, std::string description)
        : session_(session), description_(std::move(description)) {}

    LayerResult<std::string> get() override {
        auto id = find();
        if (!id) return std::unexpected(id.error());
        void* buffer = nullptr;
        const long n = keyctl_read_alloc(*id, &buffer);
        if (n < 0) return std::unexpected(errno_error());
        std::string value(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
        std::free(buffer);
        return value;
    }

    LayerResult<void> set(std::string_view) override {
        return std::unexpected(LayerError::other("legacy kernel keys are never written"));
    }

    LayerResult<void> remove() override {
        auto id = find();
        if (!id) return std::unexpected(id.error());
        if (keyctl_invalidate(*id) < 0) return std::unexpected(errno_error());
        return {};
    }

  private:
    static LayerError errno_error() {
        const int code = errno;
        if (code == ENOKEY || code == EKEYREVOKED || code == EKEYEXPIRED) return LayerError::none();
        return LayerError::other(std::strerror(code));
    }

    LayerResult<key_serial_t> find() const {
        const long id = keyctl_search(session_, "user", description_.c_str(), 0);
        if (id < 0) return std::unexpected(errno_error());
        return static_cast<key_serial_t>(id);
    }

    key_serial_t session_;
    std::string description_;
};

// Owns a NULL-terminated array of strings.
struct Strv {
    gchar** v = nullptr;
    Strv() = default;
    Strv(const Strv&) = delete;
    Strv& operator=(const Strv&) = delete;
    ~Strv() { lib().strfreev(v); }
    bool empty() const { return v == nullptr || v[0] == nullptr; }
};

class SystemBackend final : public KeyringBackend {
  public:
    // One search per item for its paths (no item proxies, which cost a request each), then one
    // request for every secret found. An item found only behind a lock is read as get() reads
    // it, which asks for the unlock.
    LayerResult<std::vector<std::optional<std::string>>> read_many(
        std::span<const ItemSpec> specs) override {
        std::vector<std::optional<std::string>> values(specs.size());
        if (specs.empty()) return values;
        if (const auto& api = secret_api(); !api)
            return std::unexpected(LayerError::other(api.error().display()));
        GError* error = nullptr;
        SecretService* service =
            lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service == nullptr) return std::unexpected(from_gerror(error, "no Secret Service"));
        struct Unref {
            SecretService* s;
            ~Unref() { lib().object_unref(s); }
        } unref{service};

        std::vector<std::vector<std::string>> found(specs.size());  // unlocked paths
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            Attributes attrs;
            attrs.add("service", specs[i].service);
            attrs.add("username", specs[i].username);
            attrs.add("target", specs[i].target);
            Strv unlocked, locked;
            if (!lib().service_search_for_dbus_paths_sync(service, &kSchema, attrs.table, nullptr,
                                                          &unlocked.v, &locked.v, &error))
                return std::unexpected(from_gerror(error, "search failed"));
            if (unlocked.empty()) {
                if (locked.empty()) continue;
                auto one = SecretServiceEntry(specs[i]).get();
                if (!one && !one.error().no_entry()) return std::unexpected(one.error());
                if (one) values[i] = std::move(*one);
                continue;
            }
            for (gchar** p = unlocked.v; *p != nullptr; ++p) {
                found[i].emplace_back(*p);
                paths.emplace_back(*p);
            }
        }
        if (paths.empty()) return values;

        std::vector<const gchar*> list;
        list.reserve(paths.size() + 1);
        for (const auto& path : paths)
            list.push_back(path.c_str());
        list.push_back(nullptr);
        GHashTable* secrets =
            lib().service_get_secrets_for_dbus_paths_sync(service, list.data(), nullptr, &error);
        if (secrets == nullptr)
            return std::unexpected(from_gerror(error, "could not read secrets"));
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (values[i] || found[i].empty()) continue;
            for (const auto& path : found[i]) {
                auto* secret =
                    static_cast<SecretValue*>(lib().hash_table_lookup(secrets, path.c_str()));
                if (secret == nullptr) continue;
                gsize length = 0;
                const gchar* bytes = lib().value_get(secret, &length);
                values[i] = std::string(bytes, length);
                break;
            }
            if (!values[i]) {
                lib().hash_table_unref(secrets);
                return std::unexpected(
                    LayerError::other("the Secret Service did not hand out the item's secret"));
            }
        }
        lib().hash_table_unref(secrets);
        return values;
    }

    LayerResult<std::unique_ptr<KeyringEntry>> open(const ItemSpec& spec) override {
        if (const auto& api = secret_api(); !api)
            return std::unexpected(LayerError::other(api.error().display()));
        if (spec.service.empty() || spec.username.empty())
            return std::unexpected(LayerError::other("service and user must not be empty"));
        return std::make_unique<SecretServiceEntry>(spec);
    }

    std::unique_ptr<KeyringEntry> open_legacy(std::string_view description) override {
        // Without creating one: a process that never had a session keyring has no legacy keys.
        const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
        if (session < 0) return nullptr;
        // Linking the user's persistent keyring (where the kernel has one) into the session
        // keyring makes keys kept there reachable by the session search; its absence is fine.
        (void)keyctl_get_persistent(static_cast<uid_t>(-1), session);
        return std::make_unique<KernelEntry>(session, std::string(description));
    }
};

}  // namespace

std::shared_ptr<KeyringBackend> system_backend() {
    static const auto instance = std::make_shared<SystemBackend>();
    return instance;
}

}  // namespace klv::vault::platform
