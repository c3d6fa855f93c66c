#include "operations/docker_inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "operations/text_scan.hpp"

namespace klv::docker_inventory {
namespace {

namespace st = script_text;
using service_inventory::failure;
using service_inventory::section_text;

constexpr int kMaxDepth = 128;

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_char(char c) {
    return is_alnum(c) || c == '_' || c == '.' || c == '-';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view strip_leading(std::string_view s, std::string_view prefix) {
    while (!prefix.empty() && s.starts_with(prefix))
        s.remove_prefix(prefix.size());
    return s;
}
std::string without_slashes(std::string_view s) {
    return std::string(strip_leading(s, "/"));
}
std::string without_sha(std::string_view s) {
    return std::string(strip_leading(s, "sha256:"));
}

// Whether brackets outside strings nest deeper than the limit; a linear scan, so hostile
// output never reaches a recursive printer or destructor.
bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const Json* at_pointer(const Json& value, const char* pointer) {
    const Json* at = &value;
    std::string_view rest(pointer);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/"
        const auto slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        at = member(*at, step);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> string_at(const Json& value, const char* pointer) {
    const Json* at = at_pointer(value, pointer);
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

std::string rows_text(const std::vector<std::string>& rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += '\n';
        out += rows[i];
    }
    return out;
}

void sort_names(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end());
}

std::vector<std::string> users_of(
    const std::map<std::string, std::vector<std::string>, std::less<>>& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end()) return {};
    auto names = it->second;
    sort_names(names);
    return names;
}

// `want` is set on the line before this. Each engine on the path is asked for its version once,
// so the answers also tell which engines the operator can choose between.
constexpr std::string_view kInventoryScript = R"SH(
e=; first=; a=; dv=; dr=; pv=; pr=
for c in docker podman; do
  command -v "$c" >/dev/null 2>&1 || continue
  [ -n "$first" ] || first=$c
  o=$("$c" version --format '{{json .}}' 2>&1); r=$?
  [ "$r" != 0 ] || a="$a $c"
  if [ "$c" = docker ]; then dv=$o; dr=$r; else pv=$o; pr=$r; fi
done
if [ -n "$want" ] && command -v "$want" >/dev/null 2>&1; then e=$want
else e=$first; for c in $a; do e=$c; break; done; fi
printf '\n%s@@ENGINE@@\n%s\n' "$_k" "${e:-none}"
printf '\n%s@@ANSWERING@@\n%s\n' "$_k" "$a"
if [ -n "$e" ]; then
  if [ "$first" != "$e" ]; then printf '\n%s@@PASSED@@\n%s\n%s\n' "$_k" "$first" "$dv"; fi
  if [ "$e" = docker ]; then o=$dv; rc=$dr; else o=$pv; rc=$pr; fi
  printf '\n%s@@VERSION@@\n%s\n' "$_k" "$o"; printf '\n%s@@RC@@ %s\n' "$_k" "$rc"
  if [ "$rc" = 0 ]; then
    printf '\n%s@@PS@@\n' "$_k"; "$e" ps -a --no-trunc --format '{{json .}}'; printf '\n%s@@RC@@ %s\n' "$_k" "$?"
    printf '\n%s@@COMPOSE@@\n' "$_k"; "$e" compose ls -a --format json 2>/dev/null; printf '\n%s@@RC@@ %s\n' "$_k" "$?"
  fi
fi
printf '\n%s@@END@@\n' "$_k"
)SH";

constexpr std::string_view kStatsScript = R"SH(
e=docker; command -v docker >/dev/null 2>&1 || e=podman
printf '\n%s@@STATS@@\n' "$_k"; "$e" stats --no-stream --format '{{json .}}'; printf '\n%s@@RC@@ %s\n' "$_k" "$?"
printf '\n%s@@RESTARTS@@\n' "$_k"; ids=$("$e" ps -aq --no-trunc 2>/dev/null); [ -z "$ids" ] || "$e" inspect --type container --format '{{.Name}} {{.RestartCount}} {{.State.OOMKilled}}' $ids 2>/dev/null
printf '\n%s@@END@@\n' "$_k"
)SH";

constexpr std::string_view kImagesScript = R"SH(
e=docker; command -v docker >/dev/null 2>&1 || e=podman
printf '\n%s@@IMAGES@@\n' "$_k"; "$e" image ls --no-trunc --format '{{json .}}'; printf '\n%s@@RC@@ %s\n' "$_k" "$?"
printf '\n%s@@USERS@@\n' "$_k"; ids=$("$e" ps -aq --no-trunc 2>/dev/null); [ -z "$ids" ] || "$e" inspect --type container --format '{{.Name}} {{.Image}}{{range .Mounts}} {{.Name}}{{end}}' $ids 2>/dev/null
printf '\n%s@@END@@\n' "$_k"
)SH";

constexpr std::string_view kVolumesScript = R"SH(
e=docker; command -v docker >/dev/null 2>&1 || e=podman
printf '\n%s@@VOLUMES@@\n' "$_k"; "$e" volume ls --format '{{json .}}'; printf '\n%s@@RC@@ %s\n' "$_k" "$?"
printf '\n%s@@USERS@@\n' "$_k"; ids=$("$e" ps -aq --no-trunc 2>/dev/null); [ -z "$ids" ] || "$e" inspect --type container --format '{{.Name}} {{.Image}}{{range .Mounts}} {{.Name}}{{end}}' $ids 2>/dev/null
printf '\n%s@@DF@@\n' "$_k"; if command -v timeout >/dev/null 2>&1; then timeout 60 "$e" system df -v; else "$e" system df -v; fi 2>&1; printf '\n%s@@RC@@ %s\n' "$_k" "$?"
printf '\n%s@@END@@\n' "$_k"
)SH";

constexpr std::string_view kUpdatesScript = R"SH(
e=docker; command -v docker >/dev/null 2>&1 || e=podman
t=none
if [ "$e" = docker ]; then
  if docker buildx imagetools inspect --help >/dev/null 2>&1; then t=imagetools
  elif docker manifest inspect --help >/dev/null 2>&1; then t=manifest; fi
fi
to=; command -v timeout >/dev/null 2>&1 && to='timeout 20'
printf '\n%s@@TOOL@@\n%s\n' "$_k" "$t"
printf '\n%s@@IMAGES@@\n' "$_k"
ids=$("$e" ps -q --no-trunc); rc=$?
u=; [ -z "$ids" ] || u=$("$e" inspect --type container --format '{{json .Name}}{{"\t"}}{{json .Config.Image}}{{"\t"}}{{json .Image}}' $ids 2>/dev/null)
printf '%s\n' "$u" | sed '/^$/d; s/^/use /'
tab=$(printf '\t')
printf '%s\n' "$u" | cut -f 2,3 | sort -u | head -n 40 | while IFS=$tab read -r q qi; do
  [ -n "$qi" ] || continue
  ref=${q#\"}; ref=${ref%\"}; id=${qi#\"}; id=${id%\"}
  d=$("$e" image inspect --format '{{json .RepoDigests}}' -- "$id" 2>/dev/null </dev/null)
  printf 'image %s\t%s\t%s\n' "$q" "$qi" "${d:-null}"
  case $ref in *@sha256:*) continue ;; esac
  case $ref in ''|*[!A-Za-z0-9._:/@-]*) continue ;; esac
  case $d in ''|null|'[]') continue ;; esac
  case $t in
    imagetools) o=$($to docker buildx imagetools inspect -- "$ref" 2>&1 </dev/null); r=$?; k=remote
      [ "$r" != 0 ] || o=$(printf '%s\n' "$o" | sed -n 's/^Digest:[[:space:]]*//p' | head -n 1) ;;
    manifest) o=$($to docker manifest inspect -v -- "$ref" 2>&1 </dev/null); r=$?; k=manifest
      [ "$r" != 0 ] || o=$(printf '%s' "$o" | tr -d '\n') ;;
    *) continue ;;
  esac
  if [ "$r" = 0 ]; then printf '%s %s\t%s\n' "$k" "$q" "$o"
  elif [ "$r" = 124 ]; then printf 'error %s\ttimed out after 20 s\n' "$q"
  else printf 'error %s\t%s\n' "$q" "$(printf '%s\n' "$o" | grep . | tail -n 1)"; fi
done
printf '\n%s@@RC@@ %s\n' "$_k" "$rc"
printf '\n%s@@END@@\n' "$_k"
)SH";

// The first "="-separated or ":"-separated key of a compose line, for masking.
bool compose_key_ok(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), is_name_char);
}

// Calls `fn` with each value of json_values(rows) in turn. Docker's one object per line is read
// one row at a time, so only one document is held at once; Podman's array is read whole.
// Rows that do not read are counted in `unreadable`, when given, as `read_section_values` does.
template <class F>
void for_each_json_value(const std::vector<std::string>& rows, F&& fn,
                         std::uint32_t* unreadable = nullptr) {
    std::size_t first = 0;
    while (first < rows.size() && st::trim(rows[first]).empty())
        ++first;
    if (first < rows.size() && st::trim_start(rows[first]).starts_with("[")) {
        auto doc = read_json(rows_text(rows));
        if (!doc || !doc->is_array()) {
            if (unreadable) ++*unreadable;
            return;
        }
        for (auto& v : *doc)
            fn(std::move(v));
        return;
    }
    for (const auto& row : rows) {
        const std::string_view trimmed = st::trim(row);
        if (trimmed.empty()) continue;
        if (auto doc = read_json(trimmed))
            fn(std::move(*doc));
        else if (unreadable)
            ++*unreadable;
    }
}

// Reads the JSON values of one section text straight from it, without a copy of its rows, and
// returns its status. The values are handed to `fn` as they are read; callers keep them only when
// the status is 0.
// Rows that do not read (not JSON, or nesting deeper than the bound) are counted in
// `unreadable`, when given; a Podman array that does not read counts as one.
template <class F>
std::optional<std::int32_t> read_section_values(const Markers& markers, std::string_view text,
                                                F&& fn, std::uint32_t* unreadable = nullptr) {
    std::optional<std::int32_t> status;
    bool decided = false, array = false;
    std::string joined;  // Podman's array, read whole
    st::for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = st::trim(line);
        if (markers.is_status_line(trimmed)) {
            status = markers.status_of(trimmed);
            return;
        }
        if (trimmed.empty()) return;
        if (!decided) {
            decided = true;
            array = trimmed.starts_with("[");
        }
        if (array) {
            if (!joined.empty()) joined += '\n';
            joined += line;
        } else if (auto doc = read_json(trimmed)) {
            fn(std::move(*doc));
        } else if (unreadable) {
            ++*unreadable;
        }
    });
    if (array) {
        if (auto doc = read_json(joined); doc && doc->is_array()) {
            for (auto& v : *doc)
                fn(std::move(v));
        } else if (unreadable) {
            ++*unreadable;
        }
    }
    return status;
}

}  // namespace

// ---- readers ----

std::optional<Json> read_json(std::string_view text) {
    if (too_deep(text)) return std::nullopt;
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::string text(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m) return {};
    if (m->is_string()) return m->get<std::string>();
    if (m->is_number()) return m->dump();
    return {};
}

std::string stat_field(const Json& value, std::string_view first, std::string_view second) {
    std::string a = text(value, first);
    if (!a.empty()) return a;
    return text(value, second);
}

std::vector<Json> json_values(const std::vector<std::string>& rows) {
    std::vector<Json> out;
    for_each_json_value(rows, [&](Json&& v) { out.push_back(std::move(v)); });
    return out;
}

std::optional<std::uint64_t> parse_size(std::string_view raw) {
    const std::string_view s = st::trim(raw);
    std::size_t unit_start = s.size();
    while (unit_start > 0) {
        const char c = s[unit_start - 1];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
        --unit_start;
    }
    const std::string_view unit = s.substr(unit_start);
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"B", 1.0},
        {"kB", 1e3},
        {"KB", 1e3},
        {"MB", 1e6},
        {"GB", 1e9},
        {"TB", 1e12},
        {"PB", 1e15},
        {"KiB", 1024.0},
        {"MiB", 1048576.0},
        {"GiB", 1073741824.0},
        {"TiB", 1099511627776.0},
        {"PiB", 1125899906842624.0},
    };
    double multiplier = 0;
    for (const auto& [name, m] : kUnits)
        if (unit == name) multiplier = m;
    if (multiplier == 0) return std::nullopt;
    const auto number = st::parse_decimal(st::trim(s.substr(0, unit_start)));
    if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
    const double bytes = std::round(*number * multiplier);
    if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

Users parse_users(std::string_view text) {
    Users users;
    st::for_each_line(text, [&](std::string_view line) {
        const auto fields = st::words(line);
        if (fields.size() < 2) return;
        const std::string name = without_slashes(fields[0]);
        users.by_image[without_sha(fields[1])].push_back(name);
        for (std::size_t i = 2; i < fields.size(); ++i)
            users.by_mount[std::string(fields[i])].push_back(name);
    });
    return users;
}

std::optional<std::string> label(const Json* labels, std::string_view key) {
    if (!labels) return std::nullopt;
    if (labels->is_object()) {
        const Json* m = member(*labels, key);
        if (m && m->is_string() && !m->get_ref<const std::string&>().empty())
            return m->get<std::string>();
        return std::nullopt;
    }
    if (!labels->is_string()) return std::nullopt;
    const std::string_view all = labels->get_ref<const std::string&>();
    auto starts_label = [](std::string_view piece) -> std::optional<std::size_t> {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        for (std::size_t i = 0; i < eq; ++i)
            if (!is_name_char(piece[i])) return std::nullopt;
        return eq;
    };
    std::optional<std::string> value;
    std::size_t pos = 0;
    while (pos <= all.size()) {
        const auto comma = all.find(',', pos);
        const std::string_view piece =
            all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        const auto eq = starts_label(piece);
        if (value) {
            if (eq) break;
            *value += ',';
            *value += piece;
        } else if (eq && piece.substr(0, *eq) == key) {
            value.emplace(piece.substr(*eq + 1));
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> compose_project(const Json* labels) {
    if (auto p = label(labels, "com.docker.compose.project")) return p;
    return label(labels, "io.podman.compose.project");
}

std::vector<std::string> split_files(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto comma = text.find(',', pos);
        const std::string_view piece = st::trim(text.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

std::string incomplete(const models::CommandOutput& run, std::string_view what) {
    // The launcher cuts a stream at its bound and ends it with its note: the answer never got
    // to its end marker because it is too large, not because the engine failed.
    if (run.stdout_text.ends_with(models::kStdoutCutNote))
        return fmt::format("{} did not complete: the list is larger than its {} bound", what,
                           models::kStreamBound);
    const std::string_view err = st::trim(run.stderr_text);
    if (!err.empty()) return fmt::format("{} did not complete: {}", what, err);
    return fmt::format("{} did not complete: remote command exited with status {}", what,
                       run.exit_code);
}

// ---- inventory ----

std::optional<std::string_view> engine_name(std::string_view engine) {
    if (engine == "docker") return "docker";
    if (engine == "podman") return "podman";
    return std::nullopt;
}

std::string inventory_script(const Markers& markers, std::optional<std::string_view> engine) {
    const auto want = engine ? engine_name(*engine) : std::nullopt;
    return markers.script(fmt::format("want={}{}", want.value_or(""), kInventoryScript));
}

std::optional<Container> parse_container(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    Container c;
    c.id = stat_field(row, "ID", "Id");
    if (c.id.empty()) return std::nullopt;
    std::string names;
    if (const Json* n = member(row, "Names"); n && n->is_array()) {
        for (const auto& e : *n) {
            if (!e.is_string()) continue;
            if (!names.empty()) names += ',';
            names += e.get_ref<const std::string&>();
        }
    } else {
        names = text(row, "Names");
    }
    c.name = without_slashes(std::string_view(names).substr(0, names.find(',')));
    if (c.name.empty()) {
        // The first 12 characters, not bytes.
        std::size_t i = 0;
        int chars = 0;
        while (i < c.id.size() && chars < 12) {
            ++i;
            while (i < c.id.size() && (static_cast<unsigned char>(c.id[i]) & 0xC0) == 0x80)
                ++i;
            ++chars;
        }
        c.name = c.id.substr(0, i);
    }
    c.image = text(row, "Image");
    c.state = lower(text(row, "State"));
    const std::string status = text(row, "Status");
    const std::string ls = lower(status);
    if (ls.find("unhealthy") != std::string::npos)
        c.health = "unhealthy";
    else if (ls.find("health: starting") != std::string::npos)
        c.health = "starting";
    else if (st::trim(ls) == "starting")
        c.health = "starting";
    else if (ls.find("healthy") != std::string::npos)
        c.health = "healthy";
    const std::string_view trimmed = st::trim(status);
    c.status = trimmed.empty() || (c.health && trimmed == *c.health) ? c.state : status;
    c.created = stat_field(row, "CreatedAt", "Created");
    if (const Json* p = member(row, "Ports")) {
        if (p->is_string()) {
            c.ports = p->get<std::string>();
        } else if (p->is_array()) {
            for (const auto& e : *p) {
                if (!c.ports.empty()) c.ports += ", ";
                std::string ip = text(e, "host_ip");
                if (ip.empty()) ip = "0.0.0.0";
                c.ports += fmt::format("{}:{}->{}/{}", ip, text(e, "host_port"),
                                       text(e, "container_port"), text(e, "protocol"));
            }
        }
    }
    const Json* labels = member(row, "Labels");
    c.compose_project = compose_project(labels);
    c.compose_service = label(labels, "com.docker.compose.service");
    c.config_files_label = label(labels, "com.docker.compose.project.config_files");
    c.working_dir_label = label(labels, "com.docker.compose.project.working_dir");
    return c;
}

std::optional<DockerInventory> parse_inventory(const models::CommandOutput& run,
                                               const Markers& markers,
                                               std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) return std::nullopt;
    DockerInventory inv;
    inv.collected_at_ms = collected_at_ms;
    std::string_view engine;
    st::for_each_line(section_text(map, "ENGINE"), [&](std::string_view line) {
        if (engine.empty()) engine = st::trim(line);
    });
    if (engine != "docker" && engine != "podman") return inv;
    inv.engine = std::string(engine);
    inv.state = "ready";
    st::for_each_line(section_text(map, "ANSWERING"), [&](std::string_view line) {
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            if (auto name = engine_name(st::trim(rest.substr(0, space))))
                if (std::find(inv.engines.begin(), inv.engines.end(), *name) == inv.engines.end())
                    inv.engines.emplace_back(*name);
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
    });
    // The engine tried first did not answer: say so, and why, above the other's list.
    std::string passed_detail;
    std::optional<std::string_view> passed;
    st::for_each_line(section_text(map, "PASSED"), [&](std::string_view line) {
        const std::string_view t = st::trim(line);
        if (!passed) {
            if (!t.empty()) passed = t;
            return;
        }
        if (t.empty() || t.starts_with("{") || markers.is_status_line(t)) return;
        if (!passed_detail.empty()) passed_detail += '\n';
        passed_detail += t;
    });
    if (passed && engine_name(*passed) && *passed != engine &&
        std::find(inv.engines.begin(), inv.engines.end(), *passed) == inv.engines.end()) {
        inv.passed_over = std::string(*passed);
        if (!passed_detail.empty()) inv.passed_over_detail = std::move(passed_detail);
    }

    const std::string_view version_text = section_text(map, "VERSION");
    const auto version = markers.rows_and_status(version_text);
    if (version.status != 0) {
        std::string error;
        for (const auto& row : version.rows) {
            const std::string_view t = st::trim(row);
            if (t.starts_with("{")) continue;
            if (!error.empty()) error += '\n';
            error += t;
        }
        inv.state = lower(error).find("permission denied") != std::string::npos
                        ? "permission_denied"
                        : "daemon_down";
        inv.detail = error.empty() ? failure("version", version.status, run.stderr_text) : error;
        return inv;
    }
    st::for_each_line(version_text, [&](std::string_view line) {
        if (inv.version) return;
        const auto doc = read_json(st::trim(line));
        if (!doc) return;
        if (auto v = string_at(*doc, "/Server/Version"))
            inv.version = std::move(v);
        else if (auto c = string_at(*doc, "/Client/Version"))
            inv.version = std::move(c);
    });

    // Podman prints its listing as one JSON array over many lines, Docker one object per line.
    // A row that does not read, or reads as no container, is counted, never silently lost.
    std::uint32_t dropped = 0;
    const auto ps_status = read_section_values(
        markers, section_text(map, "PS"),
        [&](Json&& value) {
            if (auto c = parse_container(value))
                inv.containers.push_back(std::move(*c));
            else
                ++dropped;
        },
        &dropped);
    if (ps_status != 0) {
        inv.containers.clear();
        inv.list_error = failure("ps", ps_status, run.stderr_text);
    } else {
        inv.dropped_rows = dropped;
    }

    std::map<std::string, ComposeProject, std::less<>> projects;
    auto project = [&](const std::string& name) -> ComposeProject& {
        auto [it, added] = projects.try_emplace(name);
        if (added) it->second.name = name;
        return it->second;
    };
    for (const auto& c : inv.containers) {
        if (!c.compose_project) continue;
        ComposeProject& p = project(*c.compose_project);
        if (p.config_files.empty()) p.config_files = split_files(c.config_files_label.value_or(""));
        if (!p.working_dir) p.working_dir = c.working_dir_label;
        if (c.compose_service &&
            std::find(p.services.begin(), p.services.end(), *c.compose_service) == p.services.end())
            p.services.push_back(*c.compose_service);
    }
    const auto compose = markers.rows_and_status(section_text(map, "COMPOSE"));
    if (compose.status == 0) {
        inv.compose_ls = true;
        for (const auto& value : json_values(compose.rows)) {
            const std::string name = text(value, "Name");
            if (name.empty()) continue;
            ComposeProject& p = project(name);
            std::string status = text(value, "Status");
            p.status = status.empty() ? std::nullopt : std::optional(std::move(status));
            if (p.config_files.empty()) p.config_files = split_files(text(value, "ConfigFiles"));
        }
    }
    for (auto& [name, p] : projects) {
        std::sort(p.services.begin(), p.services.end());
        inv.compose_projects.push_back(std::move(p));
    }
    return inv;
}

// ---- actions, inspect and logs ----

std::optional<std::string_view> validate_container(std::string_view name) {
    static constexpr std::string_view kMessage =
        "container must be a container name (letters, digits and _.-) or id";
    if (name.size() < 2 || name.size() > 256 || !is_alnum(name.front())) return kMessage;
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return kMessage;
    return std::nullopt;
}

std::optional<std::string_view> action_verb(std::string_view action) {
    if (action == "start") return "start";
    if (action == "stop") return "stop";
    if (action == "restart") return "restart";
    if (action == "inspect") return "inspect --type container";
    return std::nullopt;
}

bool needs_production_confirmation(std::string_view action) {
    return action == "stop" || action == "restart";
}

bool is_secret_name(std::string_view name) {
    // One pass in ASCII upper case, without a copy: every line of a compose file asks.
    const auto up = [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    const auto at = [&](std::size_t i, std::string_view word) {
        if (name.size() - i < word.size()) return false;
        for (std::size_t k = 1; k < word.size(); ++k)
            if (up(name[i + k]) != word[k]) return false;
        return true;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        switch (up(name[i])) {
            case 'P':
                if (at(i, "PASS") || at(i, "PRIVATE")) return true;
                break;
            case 'S':
                if (at(i, "SECRET")) return true;
                break;
            case 'T':
                if (at(i, "TOKEN")) return true;
                break;
            case 'K':
                if (at(i, "KEY")) return true;
                break;
            case 'C':
                if (at(i, "CREDENTIAL")) return true;
                break;
            case 'A':
                if (at(i, "AUTH")) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

std::string mask_inspect(std::string_view stdout_text) {
    auto doc = read_json(stdout_text);
    if (!doc) return std::string(stdout_text);
    if (doc->is_array()) {
        for (auto& element : *doc) {
            if (!element.is_object()) continue;
            const auto config = element.find("Config");
            if (config == element.end() || !config->is_object()) continue;
            for (const char* key : {"Env", "CreateCommand"}) {
                const auto list = config->find(key);
                if (list == config->end() || !list->is_array()) continue;
                for (auto& entry : *list) {
                    if (!entry.is_string()) continue;
                    const std::string& s = entry.get_ref<const std::string&>();
                    const std::string_view prefix =
                        std::string_view(s).starts_with("--env=") ? "--env=" : "";
                    const std::string_view rest = std::string_view(s).substr(prefix.size());
                    const auto eq = rest.find('=');
                    if (eq == std::string_view::npos) continue;
                    const std::string_view name = rest.substr(0, eq);
                    if (!is_secret_name(name)) continue;
                    entry = fmt::format("{}{}={}", prefix, name, kMask);
                }
            }
        }
    }
    return doc->dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string_view> validate_since(std::string_view since) {
    static constexpr std::string_view kMessage =
        "since must be Unix seconds or a duration such as 5m or 1h30m";
    const std::string_view s = st::trim(since);
    if (s.empty()) return std::nullopt;
    const bool digits_only =
        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits_only) return s.size() <= 12 ? std::nullopt : std::optional(kMessage);
    if (s.size() > 16) return kMessage;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == start || i == s.size()) return kMessage;
        if (s[i] != 'h' && s[i] != 'm' && s[i] != 's') return kMessage;
        ++i;
    }
    return std::nullopt;
}

// ---- stats ----

std::string stats_script(const Markers& markers) {
    return markers.script(kStatsScript);
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> size_pair(
    std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return {parse_size(text), std::nullopt};
    return {parse_size(text.substr(0, slash)), parse_size(text.substr(slash + 1))};
}

std::optional<ContainerStats> parse_container_stats(const Json& row) {
    ContainerStats s;
    s.name = without_slashes(stat_field(row, "Name", "name"));
    if (s.name.empty() || s.name == "--") return std::nullopt;
    std::tie(s.mem_used_bytes, s.mem_limit_bytes) =
        size_pair(stat_field(row, "MemUsage", "mem_usage"));
    std::tie(s.net_rx_bytes, s.net_tx_bytes) = size_pair(stat_field(row, "NetIO", "net_io"));
    std::tie(s.block_read_bytes, s.block_write_bytes) =
        size_pair(stat_field(row, "BlockIO", "block_io"));
    const std::string cpu = stat_field(row, "CPUPerc", "cpu_percent");
    std::string_view c = st::trim(cpu);
    while (c.ends_with('%'))
        c.remove_suffix(1);
    if (auto v = st::parse_decimal(c); v && std::isfinite(*v)) s.cpu_percent = *v;
    return s;
}

std::optional<DockerStats> parse_stats(const models::CommandOutput& run, const Markers& markers,
                                       std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) return std::nullopt;
    DockerStats out;
    out.collected_at_ms = collected_at_ms;
    std::uint32_t dropped = 0;
    const auto status = read_section_values(
        markers, section_text(map, "STATS"),
        [&](Json&& value) {
            if (auto s = parse_container_stats(value))
                out.containers.push_back(std::move(*s));
            else
                ++dropped;
        },
        &dropped);
    if (status != 0) {
        out.containers.clear();
        out.error = failure("stats", status, run.stderr_text);
    } else {
        out.dropped_rows = dropped;
    }
    st::for_each_line(section_text(map, "RESTARTS"), [&](std::string_view line) {
        const auto f = st::words(line);
        if (f.size() != 3) return;
        const auto count = st::parse_u32(f[1]);
        if (!count || (f[2] != "true" && f[2] != "false")) return;
        const std::string name = without_slashes(f[0]);
        auto it = std::find_if(out.containers.begin(), out.containers.end(),
                               [&](const ContainerStats& s) { return s.name == name; });
        if (it == out.containers.end()) {
            out.containers.push_back(ContainerStats{.name = name});
            it = std::prev(out.containers.end());
        }
        it->restart_count = *count;
        it->oom_killed = f[2] == "true";
    });
    return out;
}

// ---- images and volumes ----

std::string images_script(const Markers& markers) {
    return markers.script(kImagesScript);
}
std::string volumes_script(const Markers& markers) {
    return markers.script(kVolumesScript);
}

std::string created_from_seconds(std::int64_t seconds) {
    using namespace std::chrono;
    // Years 1 to 9999: -62135596800 is 0001-01-01, 253402300799 is 9999-12-31 23:59:59.
    if (seconds < -62135596800LL || seconds > 253402300799LL) return {};
    const sys_seconds t{std::chrono::seconds(seconds)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::optional<DockerImage> parse_images(const Json& row, const Users& users) {
    DockerImage img;
    img.id = without_sha(st::trim(stat_field(row, "ID", "Id")));
    if (img.id.empty()) return std::nullopt;
    std::string repo = stat_field(row, "Repository", "repository");
    std::string tag = stat_field(row, "Tag", "tag");
    if (repo.empty() && tag.empty()) {
        // Podman names an image in "Names" (else "RepoTags"): "registry:5000/app:1.2".
        std::optional<std::string> full;
        for (const char* key : {"Names", "RepoTags"}) {
            const Json* list = member(row, key);
            if (full || !list || !list->is_array()) continue;
            for (const auto& e : *list)
                if (e.is_string()) {
                    full = e.get<std::string>();
                    break;
                }
        }
        if (full) {
            const auto slash = full->rfind('/');
            const auto colon = full->rfind(':');
            if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
                repo = full->substr(0, colon);
                tag = full->substr(colon + 1);
            } else {
                repo = *full;
            }
        }
    }
    img.repository = repo.empty() ? "<none>" : repo;
    img.tag = tag.empty() ? "<none>" : tag;
    if (const Json* size = member(row, "Size")) {
        if (size->is_string())
            img.size_bytes = parse_size(size->get_ref<const std::string&>());
        else if (size->is_number_unsigned())
            img.size_bytes = size->get<std::uint64_t>();
        else if (size->is_number_integer() && size->get<std::int64_t>() >= 0)
            img.size_bytes = static_cast<std::uint64_t>(size->get<std::int64_t>());
    }
    if (const Json* at = member(row, "CreatedAt"); at && at->is_string()) {
        img.created = at->get<std::string>();
    } else if (const Json* c = member(row, "Created"); c && c->is_number_integer()) {
        if (c->is_number_unsigned()) {
            const auto u = c->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                img.created = created_from_seconds(static_cast<std::int64_t>(u));
        } else {
            img.created = created_from_seconds(c->get<std::int64_t>());
        }
    }
    const Json* d = member(row, "Dangling");
    img.dangling = (d && d->is_boolean() && d->get<bool>()) ||
                   (img.repository == "<none>" && img.tag == "<none>");
    img.containers = users_of(users.by_image, img.id);
    return img;
}

std::optional<DockerVolume> parse_volumes(const Json& row, const Users& users,
                                          const SizeMap& sizes) {
    DockerVolume v;
    v.name = text(row, "Name");
    if (v.name.empty()) return std::nullopt;
    v.containers = users_of(users.by_mount, v.name);
    if (const auto it = sizes.find(v.name); it != sizes.end()) v.size_bytes = it->second;
    v.driver = text(row, "Driver");
    v.mountpoint = text(row, "Mountpoint");
    v.compose_project = compose_project(member(row, "Labels"));
    return v;
}

std::optional<DockerImages> parse_image_listing(const models::CommandOutput& run,
                                                const Markers& markers,
                                                std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) return std::nullopt;
    DockerImages out;
    out.collected_at_ms = collected_at_ms;
    const Users users = parse_users(section_text(map, "USERS"));
    std::uint32_t dropped = 0;
    const auto status = read_section_values(
        markers, section_text(map, "IMAGES"),
        [&](Json&& value) {
            if (auto img = parse_images(value, users))
                out.images.push_back(std::move(*img));
            else
                ++dropped;
        },
        &dropped);
    if (status != 0) {
        out.images.clear();
        out.error = failure("image ls", status, run.stderr_text);
    } else {
        out.dropped_rows = dropped;
    }
    return out;
}

std::optional<DockerVolumes> parse_volume_listing(const models::CommandOutput& run,
                                                  const Markers& markers,
                                                  std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) return std::nullopt;
    DockerVolumes out;
    out.collected_at_ms = collected_at_ms;
    const Users users = parse_users(section_text(map, "USERS"));
    const auto df = markers.rows_and_status(section_text(map, "DF"));
    const std::string df_text = rows_text(df.rows);
    SizeMap sizes;
    bool in_table = false;
    bool done = false;
    st::for_each_line(df_text, [&](std::string_view raw) {
        if (done) return;
        const std::string_view line = st::trim(raw);
        if (line.starts_with("Local Volumes space usage")) {
            in_table = true;
            return;
        }
        if (!in_table) return;
        if (line.ends_with(':') || line.starts_with("Build cache")) {
            done = true;
            return;
        }
        const auto f = st::words(line);
        if (f.size() != 3) return;
        if (auto size = parse_size(f[2])) sizes.insert_or_assign(std::string(f[0]), *size);
    });
    if (df.status == 124)
        out.sizes_error = "system df timed out after 60 s";
    else if (df.status != 0)
        out.sizes_error = failure("system df", df.status, df_text);
    const auto volumes = markers.rows_and_status(section_text(map, "VOLUMES"));
    if (volumes.status == 0) {
        for_each_json_value(
            volumes.rows,
            [&](Json&& value) {
                if (auto v = parse_volumes(value, users, sizes))
                    out.volumes.push_back(std::move(*v));
                else
                    ++out.dropped_rows;
            },
            &out.dropped_rows);
    } else {
        out.error = failure("volume ls", volumes.status, run.stderr_text);
    }
    return out;
}

std::string short_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ' ';
        const std::string bare = without_sha(id);
        out += bare.substr(0, 12);
    }
    return out;
}

// ---- compose ----

bool is_compose_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && is_alnum(name.front()) &&
           std::all_of(name.begin(), name.end(), is_name_char);
}

std::optional<std::string_view> validate_path(std::string_view path) {
    static constexpr std::string_view kReason =
        "must be an absolute path without control characters";
    if (path.empty() || path.size() > 4096 || path.front() != '/') return kReason;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto b = static_cast<unsigned char>(path[i]);
        if (b < 32 || b == 127) return kReason;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < path.size()) {
            const auto n = static_cast<unsigned char>(path[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return kReason;
        }
    }
    return std::nullopt;
}

bool compose_needs_production_confirmation(std::string_view action) {
    return action == "up" || action == "stop" || action == "restart";
}

std::string mask_compose_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    bool in_block = false;
    std::size_t block_indent = 0;
    bool first = true;
    st::for_each_line(text, [&](std::string_view line) {
        if (!first) out += '\n';
        first = false;
        std::size_t indent = 0;
        while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t'))
            ++indent;
        if (in_block) {
            if (st::trim(line).empty()) {
                out += line;
                return;
            }
            if (indent > block_indent) {
                out += line.substr(0, indent);
                out += kMask;
                return;
            }
            in_block = false;
        }
        std::string_view t = line.substr(indent);
        while (t.size() >= 2 && t[0] == '-' && t[1] == ' ')
            t.remove_prefix(2);
        while (!t.empty() && (t.front() == '"' || t.front() == '\''))
            t.remove_prefix(1);
        std::size_t sep = 0;
        while (sep < t.size() && t[sep] != ':' && t[sep] != '=')
            ++sep;
        if (sep == t.size()) {
            out += line;
            return;
        }
        std::string_view key = t.substr(0, sep);
        while (!key.empty() && (key.back() == '"' || key.back() == '\''))
            key.remove_suffix(1);
        const std::string_view value = t.substr(sep + 1);
        if (!compose_key_ok(key) || !is_secret_name(key) || st::trim(value).empty()) {
            out += line;
            return;
        }
        // The line up to and including the separator.
        const std::size_t sep_in_line = static_cast<std::size_t>(t.data() - line.data()) + sep;
        out += line.substr(0, sep_in_line + 1);
        if (t[sep] == ':') out += ' ';
        out += kMask;
        if (t[sep] == ':') {
            const std::string_view v = st::trim_start(value);
            if (v.starts_with("|") || v.starts_with(">")) {
                in_block = true;
                block_indent = indent;
            }
        }
    });
    return out;
}

std::optional<std::pair<ServiceContainer, std::string>> parse_service_status(std::string_view row) {
    const auto f = st::words(row);
    if (f.size() < 5) return std::nullopt;
    ServiceContainer c;
    c.name = without_slashes(f[0]);
    c.image_id = without_sha(st::trim(f[1]));
    c.restart_count = st::parse_u32(f[2]).value_or(0);
    c.state = lower(f[3]);
    if (f.size() >= 6 && (f[5] == "healthy" || f[5] == "unhealthy" || f[5] == "starting"))
        c.health = std::string(f[5]);
    return std::pair{std::move(c), std::string(f[4])};
}

std::optional<ServiceStatus> parse_service_listing(const models::CommandOutput& run,
                                                   const Markers& markers,
                                                   std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) return std::nullopt;
    ServiceStatus out;
    out.collected_at_ms = collected_at_ms;
    const auto containers = markers.rows_and_status(section_text(map, "CONTAINERS"));
    if (containers.status != 0) {
        out.error = failure("ps", containers.status, run.stderr_text);
        return out;
    }
    std::vector<std::pair<ServiceContainer, std::string>> pairs;
    for (const auto& row : containers.rows)
        if (auto p = parse_service_status(row)) pairs.push_back(std::move(*p));
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
    if (!pairs.empty()) out.image_ref = pairs.front().second;
    for (auto& p : pairs)
        out.containers.push_back(std::move(p.first));
    for (const auto& row : markers.rows_and_status(section_text(map, "IMAGES")).rows) {
        const std::string_view r = row;
        const auto s1 = r.find(' ');
        if (s1 == std::string_view::npos) continue;
        const auto s2 = r.find(' ', s1 + 1);
        const std::string_view id = st::trim(
            r.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1));
        if (id.empty()) continue;
        out.images.push_back(ImageDigests{
            .reference = std::string(r.substr(0, s1)),
            .id = without_sha(id),
            .repo_digests =
                repo_digests(s2 == std::string_view::npos ? std::string_view() : r.substr(s2 + 1)),
        });
    }
    return out;
}

// ---- image updates ----

std::vector<std::string_view> tab_fields(std::string_view text, std::size_t most) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < most) {
        const auto tab = text.find('\t');
        if (tab == std::string_view::npos) break;
        out.push_back(text.substr(0, tab));
        text.remove_prefix(tab + 1);
    }
    out.push_back(text);
    return out;
}

std::optional<std::string> json_string(std::string_view text) {
    const auto doc = read_json(st::trim(text));
    if (!doc || !doc->is_string()) return std::nullopt;
    return doc->get<std::string>();
}

bool is_reference(std::string_view reference) {
    return !reference.empty() && std::all_of(reference.begin(), reference.end(), [](char c) {
        return is_alnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '@' || c == '-';
    });
}

std::string updates_script(const Markers& markers) {
    return markers.script(kUpdatesScript);
}

std::vector<std::string> repo_digests(std::string_view text) {
    std::vector<std::string> out;
    const auto doc = read_json(st::trim(text));
    if (!doc || !doc->is_array()) return out;
    for (const auto& e : *doc) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool has_digest(const std::vector<std::string>& digests, std::string_view digest) {
    return std::any_of(digests.begin(), digests.end(), [&](const std::string& d) {
        const auto at = d.rfind('@');
        return at != std::string::npos && std::string_view(d).substr(at + 1) == digest;
    });
}

void lookup_failed(ImageUpdate& update, std::string_view message) {
    update.status = "failed";
    update.detail = std::string(message);
}

void apply_manifest(ImageUpdate& update, std::string_view payload) {
    const auto doc = read_json(payload);
    if (!doc) return lookup_failed(update, "docker manifest inspect printed no JSON");
    std::vector<const Json*> candidates;
    if (doc->is_array())
        for (const auto& e : *doc)
            candidates.push_back(&e);
    else
        candidates.push_back(&*doc);
    std::vector<std::string> d, c;
    for (const Json* cand : candidates) {
        if (auto s = string_at(*cand, "/Descriptor/digest")) d.push_back(*s);
        if (auto s = string_at(*cand, "/SchemaV2Manifest/config/digest"))
            c.push_back(*s);
        else if (auto o = string_at(*cand, "/OCIManifest/config/digest"))
            c.push_back(*o);
    }
    if (!doc->is_array() && d.size() == 1) update.registry_digest = d.front();
    if (d.empty() && c.empty())
        return lookup_failed(update, "docker manifest inspect printed no digest");
    const bool same_config = std::any_of(c.begin(), c.end(), [&](const std::string& x) {
        return without_sha(st::trim(x)) == update.image_id;
    });
    const bool same_descriptor = std::any_of(d.begin(), d.end(), [&](const std::string& x) {
        return has_digest(update.local_digests, x);
    });
    update.status = same_config || same_descriptor ? "up_to_date" : "update_available";
}

std::vector<ImageUpdate> parse_updates(const std::vector<std::string>& rows,
                                       std::string_view tool) {
    struct Use {
        std::string name, reference, id;
    };
    std::vector<Use> uses;
    std::vector<ImageUpdate> images;
    for (const auto& row : rows) {
        const std::string_view r = row;
        const auto space = r.find(' ');
        const std::string_view kind = r.substr(0, space);
        const std::string_view rest =
            space == std::string_view::npos ? std::string_view() : r.substr(space + 1);
        // The names, references and ids are JSON strings, which hold no tab and no line feed.
        const auto fields = tab_fields(rest, kind == "use" || kind == "image" ? 3 : 2);
        if (kind == "use") {
            if (fields.size() != 3) continue;
            auto name = json_string(fields[0]);
            auto reference = json_string(fields[1]);
            auto id = json_string(fields[2]);
            if (!name || !reference || !id) continue;
            uses.push_back({without_slashes(*name), std::move(*reference), without_sha(*id)});
        } else if (kind == "image") {
            if (fields.size() < 2) continue;
            auto reference = json_string(fields[0]);
            auto id = json_string(fields[1]);
            if (!reference || !id || st::trim(*id).empty()) continue;
            ImageUpdate u;
            u.reference = std::move(*reference);
            u.image_id = without_sha(st::trim(*id));
            u.local_digests = repo_digests(fields.size() > 2 ? fields[2] : std::string_view());
            if (u.reference.find("@sha256:") != std::string::npos)
                u.status = "pinned";
            else if (u.local_digests.empty())
                u.status = "local";
            else if (tool == "none")
                u.status = "unavailable";
            else if (!is_reference(u.reference))
                lookup_failed(u, "not a reference a registry can be asked about");
            else
                lookup_failed(u, "the registry lookup gave no answer");
            images.push_back(std::move(u));
        } else if (kind == "remote" || kind == "manifest" || kind == "error") {
            if (fields.empty()) continue;
            const auto reference = json_string(fields[0]);
            if (!reference) continue;
            const std::string_view payload =
                fields.size() > 1 ? st::trim(fields[1]) : std::string_view();
            auto it = std::find_if(images.rbegin(), images.rend(),
                                   [&](const ImageUpdate& u) { return u.reference == *reference; });
            if (it == images.rend()) continue;
            it->detail.reset();
            if (kind == "remote") {
                if (payload.size() >= 7 && payload.starts_with("sha256:")) {
                    it->registry_digest = std::string(payload);
                    it->status =
                        has_digest(it->local_digests, payload) ? "up_to_date" : "update_available";
                } else {
                    lookup_failed(*it, "docker buildx imagetools printed no digest");
                }
            } else if (kind == "manifest") {
                apply_manifest(*it, payload);
            } else {
                lookup_failed(*it, payload.empty() ? "the registry lookup failed" : payload);
            }
        }
    }
    for (auto& u : images) {
        for (const auto& use : uses)
            if (use.reference == u.reference && use.id == u.image_id)
                u.containers.push_back(use.name);
        sort_names(u.containers);
    }
    return images;
}

std::optional<DockerUpdates> parse_update_check(const models::CommandOutput& run,
                                                const Markers& markers,
                                                std::int64_t checked_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) return std::nullopt;
    DockerUpdates out;
    std::string_view tool;
    st::for_each_line(section_text(map, "TOOL"), [&](std::string_view line) {
        if (tool.empty()) tool = st::trim(line);
    });
    out.tool = tool == "imagetools" || tool == "manifest" ? std::string(tool) : "none";
    out.checked_at_ms = checked_at_ms;
    const auto images = markers.rows_and_status(section_text(map, "IMAGES"));
    if (images.status != 0)
        out.error = failure("ps", images.status, run.stderr_text);
    else
        out.images = parse_updates(images.rows, out.tool);
    return out;
}

UpdatesCache& updates_cache() {
    static UpdatesCache cache;
    return cache;
}

void remember_updates(std::string_view server_id, const DockerUpdates& updates) {
    if (updates.error) return;
    auto& cache = updates_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(std::string(server_id), updates);
}

void forget_updates(std::string_view server_id) {
    auto& cache = updates_cache();
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.entries.find(server_id); it != cache.entries.end())
        cache.entries.erase(it);
}

std::optional<DockerUpdates> cached_updates(std::string_view server_id, std::int64_t now_ms) {
    auto& cache = updates_cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.entries.find(server_id);
    if (it == cache.entries.end()) return std::nullopt;
    const auto age =
        static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(it->second.checked_at_ms);
    if (age > kUpdatesMaxAgeMs) return std::nullopt;
    DockerUpdates copy = it->second;
    copy.cached = true;
    return copy;
}

}  // namespace klv::docker_inventory
