#pragma once
// The container engine of a server as the page sees it: the scripts that ask Docker (else
// Podman) for its state, containers, statistics, images, volumes, compose projects and image
// updates, and the readers of what they print. Every script frames its output in the marker
// sections of its run; the readers are pure and never fail on hostile output (a row that does
// not read is skipped, a value that does not read is null).
//
// Container, project and service names reach a remote shell only after their checks here and
// shell quoting; secrets in inspect documents and compose files are masked before they leave
// the backend.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/command_output.hpp"
#include "models/record.hpp"
#include "operations/marker_sections.hpp"

namespace klv::docker_inventory {

using Json = nlohmann::json;
using Markers = service_inventory::Markers;

// The mask of a secret value, the one the redaction of known secrets uses.
inline constexpr std::string_view kMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2"
    "\x80\xA2\xE2\x80\xA2";

// ---- records ----

struct Container {
    std::string id;
    std::string name;
    std::string image;
    std::string state;
    std::string status;
    std::string ports;
    std::string created;
    std::optional<std::string> health;
    std::optional<std::string> compose_project;
    std::optional<std::string> compose_service;
    // Not written: they only build the compose projects.
    std::optional<std::string> config_files_label;
    std::optional<std::string> working_dir_label;

    bool operator==(const Container&) const = default;
};

struct ComposeProject {
    std::string name;
    std::optional<std::string> status;
    std::vector<std::string> config_files;
    std::optional<std::string> working_dir;
    std::vector<std::string> services;

    bool operator==(const ComposeProject&) const = default;
};

struct DockerInventory {
    std::optional<std::string> engine;
    std::string state = "not_installed";
    std::optional<std::string> version;
    std::optional<std::string> detail;
    // The engines on the path that answered, in the order tried (Docker first).
    std::vector<std::string> engines;
    // The engine tried first that did not answer, so the other is shown, and what it said.
    std::optional<std::string> passed_over;
    std::optional<std::string> passed_over_detail;
    std::vector<Container> containers;
    std::optional<std::string> list_error;
    // Rows of the container list that did not read (not JSON, nested too deep, or no container).
    std::uint32_t dropped_rows = 0;
    std::vector<ComposeProject> compose_projects;
    bool compose_ls = false;
    std::int64_t collected_at_ms = 0;

    bool operator==(const DockerInventory&) const = default;
};

struct ContainerStats {
    std::string name;
    std::optional<double> cpu_percent;
    std::optional<std::uint64_t> mem_used_bytes;
    std::optional<std::uint64_t> mem_limit_bytes;
    std::optional<std::uint64_t> net_rx_bytes;
    std::optional<std::uint64_t> net_tx_bytes;
    std::optional<std::uint64_t> block_read_bytes;
    std::optional<std::uint64_t> block_write_bytes;
    std::optional<std::uint32_t> restart_count;
    std::optional<bool> oom_killed;

    bool operator==(const ContainerStats&) const = default;
};

struct DockerStats {
    std::vector<ContainerStats> containers;
    std::optional<std::string> error;
    // Rows of the listing that did not read (not JSON, nested too deep, or naming nothing).
    std::uint32_t dropped_rows = 0;
    std::int64_t collected_at_ms = 0;

    bool operator==(const DockerStats&) const = default;
};

struct DockerImage {
    std::string id;
    std::string repository;
    std::string tag;
    std::optional<std::uint64_t> size_bytes;
    std::string created;
    bool dangling = false;
    std::vector<std::string> containers;

    bool operator==(const DockerImage&) const = default;
};

struct DockerImages {
    std::vector<DockerImage> images;
    std::optional<std::string> error;
    // Rows of the listing that did not read (not JSON, nested too deep, or naming nothing).
    std::uint32_t dropped_rows = 0;
    std::int64_t collected_at_ms = 0;

    bool operator==(const DockerImages&) const = default;
};

struct DockerVolume {
    std::string name;
    std::string driver;
    std::string mountpoint;
    std::optional<std::string> compose_project;
    std::optional<std::uint64_t> size_bytes;
    std::vector<std::string> containers;

    bool operator==(const DockerVolume&) const = default;
};

struct DockerVolumes {
    std::vector<DockerVolume> volumes;
    std::optional<std::string> error;
    // Rows of the listing that did not read (not JSON, nested too deep, or naming nothing).
    std::uint32_t dropped_rows = 0;
    std::optional<std::string> sizes_error;
    std::int64_t collected_at_ms = 0;

    bool operator==(const DockerVolumes&) const = default;
};

struct ServiceContainer {
    std::string name;
    std::string image_id;
    std::uint32_t restart_count = 0;
    std::string state;
    std::optional<std::string> health;

    bool operator==(const ServiceContainer&) const = default;
};

struct ImageDigests {
    std::string reference;
    std::string id;
    std::vector<std::string> repo_digests;

    bool operator==(const ImageDigests&) const = default;
};

struct ServiceStatus {
    std::vector<ServiceContainer> containers;
    std::optional<std::string> image_ref;
    std::vector<ImageDigests> images;
    std::optional<std::string> error;
    std::int64_t collected_at_ms = 0;

    bool operator==(const ServiceStatus&) const = default;
};

struct ImageUpdate {
    std::string reference;
    std::string image_id;
    std::vector<std::string> local_digests;
    std::optional<std::string> registry_digest;
    std::string status;
    std::optional<std::string> detail;
    std::vector<std::string> containers;

    bool operator==(const ImageUpdate&) const = default;
};

struct DockerUpdates {
    std::string tool = "none";
    std::vector<ImageUpdate> images;
    std::optional<std::string> error;
    std::int64_t checked_at_ms = 0;
    bool cached = false;

    bool operator==(const DockerUpdates&) const = default;
};

// ---- readers of engine output ----

// A JSON document of `text`, read without exceptions; nothing when it does not read or nests
// deeper than 128 levels.
std::optional<Json> read_json(std::string_view text);

// A string member as it is, a number as its JSON text; anything else, or no object, empty.
std::string text(const Json& value, std::string_view key);
// The text of `first`, else that of `second`.
std::string stat_field(const Json& value, std::string_view first, std::string_view second);
// The rows as one JSON array (when they begin with "["), else one document per row.
std::vector<Json> json_values(const std::vector<std::string>& rows);
// A size as the engines print it ("1.5GB", "512MiB"); nothing when it does not read.
std::optional<std::uint64_t> parse_size(std::string_view text);

// Container names by image id and by mount name.
struct Users {
    std::map<std::string, std::vector<std::string>, std::less<>> by_image;
    std::map<std::string, std::vector<std::string>, std::less<>> by_mount;
};
Users parse_users(std::string_view text);

// One label of a container's labels (a "k=v,k=v" string or an object); nothing when absent or
// empty.
std::optional<std::string> label(const Json* labels, std::string_view key);
std::optional<std::string> compose_project(const Json* labels);
std::vector<std::string> split_files(std::string_view text);
// "{what} did not complete: {detail}"; the detail says so when the output was cut at its bound.
std::string incomplete(const models::CommandOutput& run, std::string_view what);

// ---- inventory ----

// The engine the operator chose ("docker" or "podman"): nothing for any other word.
std::optional<std::string_view> engine_name(std::string_view engine);
// Without a choice: the first engine on the path that answers (Docker first), else the first on
// the path. With one, that engine when it is on the path.
std::string inventory_script(const Markers& markers,
                             std::optional<std::string_view> engine = std::nullopt);
std::optional<Container> parse_container(const Json& row);
// Nothing when the output is cut short (no end marker).
std::optional<DockerInventory> parse_inventory(const models::CommandOutput& run,
                                               const Markers& markers,
                                               std::int64_t collected_at_ms);

// ---- actions, inspect and logs ----

// Nothing for a valid name: 2 to 256 bytes of ASCII letters, digits, "_", "." and "-", starting
// with a letter or digit (a 64-digit hex id is one such name). Otherwise the message shown.
std::optional<std::string_view> validate_container(std::string_view name);
// The engine verb of a container action, or nothing for an unknown action.
std::optional<std::string_view> action_verb(std::string_view action);
bool needs_production_confirmation(std::string_view action);
bool is_secret_name(std::string_view name);
// The inspect output with secret-looking environment values masked, re-printed indented; text
// that does not read as JSON stays as it is.
std::string mask_inspect(std::string_view stdout_text);
// Nothing when `since` is acceptable; else the message.
std::optional<std::string_view> validate_since(std::string_view since);

// ---- stats ----

std::string stats_script(const Markers& markers);
std::optional<ContainerStats> parse_container_stats(const Json& row);
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> size_pair(
    std::string_view text);
std::optional<DockerStats> parse_stats(const models::CommandOutput& run, const Markers& markers,
                                       std::int64_t collected_at_ms);

// ---- images and volumes ----

std::string images_script(const Markers& markers);
std::string volumes_script(const Markers& markers);
std::optional<DockerImage> parse_images(const Json& row, const Users& users);
using SizeMap = std::map<std::string, std::uint64_t, std::less<>>;
std::optional<DockerVolume> parse_volumes(const Json& row, const Users& users,
                                          const SizeMap& sizes);
std::optional<DockerImages> parse_image_listing(const models::CommandOutput& run,
                                                const Markers& markers,
                                                std::int64_t collected_at_ms);
std::optional<DockerVolumes> parse_volume_listing(const models::CommandOutput& run,
                                                  const Markers& markers,
                                                  std::int64_t collected_at_ms);
// "created" from seconds since the epoch, in UTC; empty outside years 1 to 9999.
std::string created_from_seconds(std::int64_t seconds);

inline constexpr std::size_t kMaxRemovals = 500;
// The short ids of the removal's audit target.
std::string short_ids(const std::vector<std::string>& ids);

// ---- compose ----

bool is_compose_name(std::string_view name);
std::optional<std::string_view> validate_path(std::string_view path);
bool compose_needs_production_confirmation(std::string_view action);
std::string mask_compose_secrets(std::string_view text);
std::optional<std::pair<ServiceContainer, std::string>> parse_service_status(std::string_view row);
std::optional<ServiceStatus> parse_service_listing(const models::CommandOutput& run,
                                                   const Markers& markers,
                                                   std::int64_t collected_at_ms);

// ---- image updates ----

std::string updates_script(const Markers& markers);
std::vector<std::string> repo_digests(std::string_view text);
bool has_digest(const std::vector<std::string>& digests, std::string_view digest);
void lookup_failed(ImageUpdate& update, std::string_view message);
void apply_manifest(ImageUpdate& update, std::string_view payload);
// The rows of the update check: a kind, a space, then fields split at tabs, the names,
// references and ids among them as JSON strings (a hostile engine's names may hold spaces).
std::vector<ImageUpdate> parse_updates(const std::vector<std::string>& rows, std::string_view tool);
// The text split at its first `most - 1` tabs.
std::vector<std::string_view> tab_fields(std::string_view text, std::size_t most);
// A JSON string's value; nothing for anything else.
std::optional<std::string> json_string(std::string_view text);
// Whether a registry can be asked about the reference: letters, digits and . _ : / @ -.
bool is_reference(std::string_view reference);
// Everything but the redaction of known secrets and the time.
std::optional<DockerUpdates> parse_update_check(const models::CommandOutput& run,
                                                const Markers& markers, std::int64_t checked_at_ms);

// The last answer per server that had no error; kept in memory only.
struct UpdatesCache {
    std::mutex mutex;
    std::map<std::string, DockerUpdates, std::less<>> entries;
};
UpdatesCache& updates_cache();
#define UPDATES_CACHE (::klv::docker_inventory::updates_cache())
// Served while its age is at most this (a time in the future counts as old).
inline constexpr std::uint64_t kUpdatesMaxAgeMs = 21'599'999;
void remember_updates(std::string_view server_id, const DockerUpdates& updates);
void forget_updates(std::string_view server_id);
// The cached answer for the server at `now_ms`, with `cached` set, when young enough.
std::optional<DockerUpdates> cached_updates(std::string_view server_id, std::int64_t now_ms);

}  // namespace klv::docker_inventory

#define KLV_DI_SCHEMA(Type, ...)                                \
    template <>                                                 \
    struct klv::records::Schema<klv::docker_inventory::Type> {  \
        using R = klv::docker_inventory::Type;                  \
        static constexpr std::string_view name = #Type;         \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

KLV_DI_SCHEMA(Container, field("id", &R::id), field("name", &R::name), field("image", &R::image),
              field("state", &R::state), field("status", &R::status), field("ports", &R::ports),
              field("created", &R::created), field("health", &R::health),
              field("compose_project", &R::compose_project),
              field("compose_service", &R::compose_service));
KLV_DI_SCHEMA(ComposeProject, field("name", &R::name), field("status", &R::status),
              field("config_files", &R::config_files), field("working_dir", &R::working_dir),
              field("services", &R::services));
KLV_DI_SCHEMA(DockerInventory, field("engine", &R::engine), field("state", &R::state),
              field("version", &R::version), field("detail", &R::detail),
              field("engines", &R::engines), field("passed_over", &R::passed_over),
              field("passed_over_detail", &R::passed_over_detail),
              field("containers", &R::containers), field("list_error", &R::list_error),
              field("dropped_rows", &R::dropped_rows),
              field("compose_projects", &R::compose_projects), field("compose_ls", &R::compose_ls),
              field("collected_at_ms", &R::collected_at_ms));
KLV_DI_SCHEMA(ContainerStats, field("name", &R::name), field("cpu_percent", &R::cpu_percent),
              field("mem_used_bytes", &R::mem_used_bytes),
              field("mem_limit_bytes", &R::mem_limit_bytes),
              field("net_rx_bytes", &R::net_rx_bytes), field("net_tx_bytes", &R::net_tx_bytes),
              field("block_read_bytes", &R::block_read_bytes),
              field("block_write_bytes", &R::block_write_bytes),
              field("restart_count", &R::restart_count), field("oom_killed", &R::oom_killed));
KLV_DI_SCHEMA(DockerStats, field("containers", &R::containers), field("error", &R::error),
              field("dropped_rows", &R::dropped_rows),
              field("collected_at_ms", &R::collected_at_ms));
KLV_DI_SCHEMA(DockerImage, field("id", &R::id), field("repository", &R::repository),
              field("tag", &R::tag), field("size_bytes", &R::size_bytes),
              field("created", &R::created), field("dangling", &R::dangling),
              field("containers", &R::containers));
KLV_DI_SCHEMA(DockerImages, field("images", &R::images), field("error", &R::error),
              field("dropped_rows", &R::dropped_rows),
              field("collected_at_ms", &R::collected_at_ms));
KLV_DI_SCHEMA(DockerVolume, field("name", &R::name), field("driver", &R::driver),
              field("mountpoint", &R::mountpoint), field("compose_project", &R::compose_project),
              field("size_bytes", &R::size_bytes), field("containers", &R::containers));
KLV_DI_SCHEMA(DockerVolumes, field("volumes", &R::volumes), field("error", &R::error),
              field("dropped_rows", &R::dropped_rows), field("sizes_error", &R::sizes_error),
              field("collected_at_ms", &R::collected_at_ms));
KLV_DI_SCHEMA(ServiceContainer, field("name", &R::name), field("image_id", &R::image_id),
              field("restart_count", &R::restart_count), field("state", &R::state),
              field("health", &R::health));
KLV_DI_SCHEMA(ImageDigests, field("reference", &R::reference), field("id", &R::id),
              field("repo_digests", &R::repo_digests));
KLV_DI_SCHEMA(ServiceStatus, field("containers", &R::containers), field("image_ref", &R::image_ref),
              field("images", &R::images), field("error", &R::error),
              field("collected_at_ms", &R::collected_at_ms));
KLV_DI_SCHEMA(ImageUpdate, field("reference", &R::reference), field("image_id", &R::image_id),
              field("local_digests", &R::local_digests),
              field("registry_digest", &R::registry_digest), field("status", &R::status),
              field("detail", &R::detail), field("containers", &R::containers));
KLV_DI_SCHEMA(DockerUpdates, field("tool", &R::tool), field("images", &R::images),
              field("error", &R::error), field("checked_at_ms", &R::checked_at_ms),
              field("cached", &R::cached));

#undef KLV_DI_SCHEMA
