#include "operations/containers/scripts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "operations/text_scan.hpp"
#include "os/shell.hpp"

namespace klv::docker_inventory {
namespace {

namespace st = script_text;

// The server's own pick of an engine: Docker when it is on the path, else Podman (unchecked).
constexpr std::string_view kEnginePick = "e=docker; command -v docker >/dev/null 2>&1 || e=podman";
// Every engine command starts with this.
constexpr std::string_view kEnginePrefix =
    "e=docker; command -v docker >/dev/null 2>&1 || e=podman; \"$e\"";

constexpr std::string_view kRemovalHead =
    R"SH(e=docker; command -v docker >/dev/null 2>&1 || e=podman
d=$("$e" image ls --filter dangling=true --quiet --no-trunc) || exit $?
rc=0
for id in )SH";
constexpr std::string_view kRemovalTail = R"SH(; do
  if printf '%s\n' "$d" | sed 's/^sha256://' | grep -qx "$id"; then "$e" image rm -- "$id" || rc=1
  else printf 'skipped %s: no longer a dangling image\n' "$id"; fi
done
exit $rc)SH";

constexpr std::string_view kComposeSelection =
    R"SH(if docker compose version >/dev/null 2>&1; then set -- docker compose
elif command -v docker-compose >/dev/null 2>&1; then set -- docker-compose
elif command -v podman >/dev/null 2>&1; then set -- podman compose
else echo 'no compose command found (docker compose, docker-compose or podman compose)' >&2; exit 127; fi
)SH";
constexpr std::string_view kPodmanCompose = "set -- podman compose\n";

constexpr std::string_view kServiceStatusBody = R"SH(
e=docker; command -v docker >/dev/null 2>&1 || e=podman
printf '\n%s@@CONTAINERS@@\n' "$_k"
ids=$("$e" ps -aq --no-trunc --filter "label=com.docker.compose.project=$1" --filter "label=com.docker.compose.service=$2") && { [ -z "$ids" ] || "$e" inspect --type container --format '{{.Name}} {{.Image}} {{.RestartCount}} {{.State.Status}} {{.Config.Image}} {{if .State.Health}}{{.State.Health.Status}}{{end}}' $ids; }
printf '\n%s@@RC@@ %s\n' "$_k" "$?"
printf '\n%s@@IMAGES@@\n' "$_k"
[ -z "$ids" ] || "$e" inspect --type container --format '{{.Image}} {{.Config.Image}}' $ids 2>/dev/null | tr ' ' '\n' | sort -u | while IFS= read -r ref; do
  [ -z "$ref" ] || printf '%s %s\n' "$ref" "$("$e" image inspect --format '{{.Id}} {{json .RepoDigests}}' -- "$ref" 2>/dev/null </dev/null)"
done
printf '\n%s@@END@@\n' "$_k"
)SH";

std::string without_sha(std::string_view s) {
    while (s.starts_with("sha256:"))
        s.remove_prefix(7);
    return std::string(s);
}

}  // namespace

std::string for_engine(std::string script, std::optional<std::string_view> engine) {
    const auto name = engine ? engine_name(*engine) : std::nullopt;
    if (!name) return script;
    const std::string chosen = fmt::format("e={}", *name);
    for (auto at = script.find(kEnginePick); at != std::string::npos;
         at = script.find(kEnginePick, at + chosen.size()))
        script.replace(at, kEnginePick.size(), chosen);
    if (*name == "podman")
        if (const auto at = script.find(kComposeSelection); at != std::string::npos)
            script.replace(at, kComposeSelection.size(), kPodmanCompose);
    return script;
}

std::string action_script(std::string_view verb, std::string_view container) {
    return fmt::format("{} {} -- {}", kEnginePrefix, verb, shell::quote(container));
}

std::string logs_command(std::string_view container, std::uint32_t tail,
                         const std::optional<std::string>& since, bool follow,
                         std::optional<std::string_view> chosen) {
    std::string engine = for_engine(std::string(kEnginePrefix), chosen) + " logs";
    if (follow) engine += " --follow";
    engine += fmt::format(" --timestamps --tail {}", tail);
    if (since && !st::trim(*since).empty()) engine += " --since " + shell::quote(st::trim(*since));
    engine += " -- " + shell::quote(container);
    return "sh -c " + shell::quote_for_any_shell(engine);
}

RemovalScript removal_script(const std::vector<std::string>& ids) {
    if (ids.empty() || ids.size() > kMaxRemovals)
        return {std::nullopt, "image ids: choose 1 to 500 dangling images"};
    std::string list;
    for (const auto& raw : ids) {
        const std::string id = without_sha(st::trim(raw));
        const bool ok = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
        if (!ok) return {std::nullopt, "image ids must be full image ids (64 hex digits)"};
        if (!list.empty()) list += ' ';
        list += shell::quote(id);
    }
    return {std::string(kRemovalHead) + list + std::string(kRemovalTail), {}};
}

std::string compose_file_script(std::string_view path) {
    return "head -c 1048576 -- " + shell::quote(path);
}

ComposeScript compose_script(std::string_view action, std::string_view project,
                             const std::vector<std::string>& config_files,
                             const std::optional<std::string>& working_dir,
                             const std::optional<std::string>& service) {
    std::string_view args;
    if (action == "up")
        args = service ? "up -d --no-deps" : "up -d";
    else if (action == "stop")
        args = "stop";
    else if (action == "restart")
        args = "restart";
    else if (action == "pull")
        args = "pull";
    else
        return {std::nullopt, fmt::format("unknown compose action: {}", action)};
    if (!is_compose_name(project))
        return {std::nullopt, "project must be a Compose project name (letters, digits and _.-)"};
    if (service && !is_compose_name(*service))
        return {std::nullopt, "service must be a Compose service name (letters, digits and _.-)"};
    if (config_files.empty() || config_files.size() > 16)
        return {std::nullopt, "config files: the project needs 1 to 16 compose files"};
    if (working_dir)
        if (auto reason = validate_path(*working_dir))
            return {std::nullopt, fmt::format("working directory {}", *reason)};
    for (const auto& f : config_files)
        if (auto reason = validate_path(f))
            return {std::nullopt, fmt::format("config files {}", *reason)};
    std::string script(kComposeSelection);
    script += "\"$@\" -p " + shell::quote(project);
    if (working_dir) script += " --project-directory " + shell::quote(*working_dir);
    for (const auto& f : config_files)
        script += " -f " + shell::quote(f);
    script += ' ';
    script += args;
    if (service) script += " " + shell::quote(*service);
    return {std::move(script), {}};
}

std::string service_status_script(const Markers& markers, std::string_view project,
                                  std::string_view service) {
    return markers.script(fmt::format("set -- {} {}{}", shell::quote(project),
                                      shell::quote(service), kServiceStatusBody));
}

}  // namespace klv::docker_inventory
