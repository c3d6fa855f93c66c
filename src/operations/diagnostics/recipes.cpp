#include "operations/diagnostics/recipes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "operations/diagnostics/clock.hpp"
#include "operations/diagnostics/container.hpp"
#include "operations/diagnostics/cpu.hpp"
#include "operations/diagnostics/disk.hpp"
#include "operations/diagnostics/dns.hpp"
#include "operations/diagnostics/http_502.hpp"
#include "operations/diagnostics/memory.hpp"
#include "operations/diagnostics/port.hpp"
#include "operations/diagnostics/service.hpp"
#include "operations/docker_inventory.hpp"
#include "operations/hosts/services.hpp"
#include "operations/text_scan.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::diagnostic_recipes {
namespace {

// The probe commands, byte for byte as they run, each with its judge.
constexpr std::array<Probe, 4> k_service_down = {{
    {"unit_state",
     "systemctl show --no-pager -p LoadState -p ActiveState -p SubState -p Result -p NRestarts -p "
     "ExecMainStatus -- \"$1\"",
     judge_unit_state},
    {"unit_logs", "journalctl --unit=\"$1\" -n 30 --no-pager -o short-iso", judge_log_errors},
    {"failed_units", "systemctl --failed --no-legend --plain --no-pager", judge_failed_units},
    {"disk_space", "df -P", judge_disk_space},
}};
constexpr std::array<Probe, 5> k_http_502 = {{
    {"nginx_state",
     "n=$(ps -e -o comm= 2>/dev/null | grep -c '^nginx'); echo \"processes $n\"; if command -v "
     "systemctl >/dev/null 2>&1; then systemctl show --no-pager -p ActiveState -p SubState "
     "nginx.service; fi",
     judge_nginx_state},
    {"nginx_errors",
     "o=$(tail -n 300 /var/log/nginx/error.log 2>&1); s=$?; printf '%s\\n' \"$o\" | grep -E "
     "'upstream|connect\\(\\)|Permission denied|No such file' | tail -n 20; exit $s",
     judge_nginx_errors},
    {"nginx_upstreams",
     "grep -rhoE "
     "'(proxy_pass|fastcgi_pass|uwsgi_pass|scgi_pass|grpc_pass)[[:space:]]+[^;]+|^[[:space:]]*"
     "server[[:space:]]+[^;{[:space:]]+' /etc/nginx 2>&1 | sort -u | head -n 40",
     judge_nginx_upstreams},
    {"listeners", "ss -ltn 2>/dev/null || netstat -ltn 2>/dev/null", judge_listeners},
    {"upstream_sockets",
     "for s in $(grep -rhoE 'unix:[^;:[:space:]]+' /etc/nginx 2>/dev/null | sort -u | head -n 10); "
     "do p=${s#unix:}; if [ -S \"$p\" ]; then echo \"present $p\"; else echo \"missing $p\"; fi; "
     "done",
     judge_upstream_sockets},
}};
constexpr std::array<Probe, 6> k_disk_full = {{
    {"disk_space", "df -P", judge_disk_space},
    {"disk_inodes", "df -P -i", judge_disk_space},
    {"big_dirs",
     "m=$(df -P | awk 'NR > 1 && $NF !~ /^\\/(dev|run|sys|proc|snap)/ { u = $(NF - 1) + 0; if (u "
     ">= max) { max = u; m = $NF } } END { print m }'); [ -n \"$m\" ] || m=/; echo \"## $m\"; du "
     "-x -k -d 1 \"$m\" 2>/dev/null | sort -rn | head -n 12",
     judge_big_dirs},
    {"journal_size", "journalctl --disk-usage --no-pager", judge_journal_size},
    {"deleted_open",
     "echo \"## uid $(id -u)\"; if command -v lsof >/dev/null 2>&1; then lsof -nP +L1 2>/dev/null "
     "| head -n 25; else echo 'lsof: command not found'; exit 127; fi",
     judge_deleted_open},
    {"docker_df",
     "if command -v docker >/dev/null 2>&1; then docker system df; else echo 'docker: command not "
     "found'; exit 127; fi",
     judge_docker_df},
}};
constexpr std::array<Probe, 3> k_high_cpu = {{
    {"cpu_load",
     "c=$(getconf _NPROCESSORS_ONLN 2>/dev/null || nproc 2>/dev/null || grep -c '^processor' "
     "/proc/cpuinfo); echo \"cpus $c\"; cat /proc/loadavg",
     judge_cpu_load},
    {"cpu_split", "head -n 1 /proc/stat; sleep 1; head -n 1 /proc/stat", judge_cpu_split},
    {"top_cpu",
     // The probe's own session (this shell, ps, awk) is left out of the list it judges.
     "o=$(ps -eo sid,pid,user,pcpu,pmem,etime,comm --sort=-pcpu 2>&1); s=$?; "
     "if [ $s -eq 0 ]; then printf '%s\\n' \"$o\" | awk -v m=\"$(ps -o sid= -p $$ 2>/dev/null)\" "
     "'NR==1 || m==\"\" || $1+0!=m+0 {$1=\"\"; sub(/^ +/, \"\"); print}'; "
     "else printf '%s\\n' \"$o\"; fi | head -n 11; exit $s",
     judge_top_cpu},
}};
constexpr std::array<Probe, 4> k_high_memory = {{
    {"mem_usage", "cat /proc/meminfo", judge_mem_usage},
    {"top_mem",
     "o=$(ps -eo sid,pid,user,rss,pmem,comm --sort=-rss 2>&1); s=$?; "
     "if [ $s -eq 0 ]; then printf '%s\\n' \"$o\" | awk -v m=\"$(ps -o sid= -p $$ 2>/dev/null)\" "
     "'NR==1 || m==\"\" || $1+0!=m+0 {$1=\"\"; sub(/^ +/, \"\"); print}'; "
     "else printf '%s\\n' \"$o\"; fi | head -n 11; exit $s",
     judge_top_mem},
    {"oom_kills",
     "if command -v journalctl >/dev/null 2>&1; then o=$(journalctl -k -b --no-pager -o short-iso "
     "2>&1); else o=$(dmesg 2>&1); fi; s=$?; printf '%s\\n' \"$o\" | grep -iE 'out of "
     "memory|oom-kill|killed process|permission denied|not permitted|not seeing messages|no "
     "journal files' | tail -n 20; exit $s",
     judge_oom_kills},
    {"mem_pressure", "cat /proc/pressure/memory", judge_mem_pressure},
}};
// The engine every container probe asks, as the Containers screen picks it: the one chosen ("$2",
// docker or podman) when it is on the path; without a choice the first on the path (Docker, then
// Podman) that answers, else the first on the path. `f` is the first on the path.
#define KLV_ENGINE_PICK                                                                        \
    "f=; e=; for r in docker podman; do command -v \"$r\" >/dev/null 2>&1 || continue; [ -n "  \
    "\"$f\" ] || f=$r; [ -n \"$2\" ] || [ -n \"$e\" ] || ! \"$r\" version >/dev/null 2>&1 || " \
    "e=$r; done; if [ -n \"$2\" ]; then ! command -v \"$2\" >/dev/null 2>&1 || e=$2; else "    \
    "e=${e:-$f}; fi; [ -n \"$e\" ] || { echo \"${2:-docker}: command not found\"; exit 127; }; "
constexpr std::array<Probe, 3> k_container_restart_loop = {{
    {"container_list",
     KLV_ENGINE_PICK
     "echo \"## $e\"; [ -n \"$2\" ] || [ \"$e\" = \"$f\" ] || echo \"## $f did not answer, so "
     "these are $e's containers\"; \"$e\" ps -a --format '{{.Names}}\t{{.Status}}\t{{.Image}}' "
     "2>&1 | head -n 40",
     judge_container_list},
    {"container_restarts",
     KLV_ENGINE_PICK
     "if [ -n \"$1\" ]; then ids=\"$1\"; else ids=$(\"$e\" ps -aq 2>/dev/null | head -n 40); fi; "
     "[ -n \"$ids\" ] || exit 0; echo \"## $e\"; \"$e\" inspect --format '{{.Name}} "
     "{{.RestartCount}} {{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}} {{if "
     ".State.Health}}{{.State.Health.Status}}{{end}}' $ids 2>&1",
     judge_container_restarts},
    {"container_logs",
     KLV_ENGINE_PICK
     "if [ -n \"$1\" ]; then c=\"$1\"; else c=$(\"$e\" ps -a --filter status=restarting --format "
     "'{{.Names}}' 2>/dev/null | head -n 1); fi; [ -n \"$c\" ] || { echo '!no-container'; exit "
     "0; }; echo \"## $e $c\"; \"$e\" logs --tail 30 \"$c\" 2>&1",
     judge_log_errors},
}};
#undef KLV_ENGINE_PICK
constexpr std::array<Probe, 3> k_port_unreachable = {{
    {"port_listen", "ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null", judge_port_listen},
    {"port_connect",
     "if command -v nc >/dev/null 2>&1; then if nc -z -w 3 127.0.0.1 \"$1\" 2>/dev/null; then echo "
     "open; else echo closed; fi; else echo 'nc: command not found'; exit 127; fi",
     judge_port_connect},
    {"firewall",
     "if command -v ufw >/dev/null 2>&1; then echo '## ufw'; ufw status verbose 2>&1; fi; if "
     "command -v firewall-cmd >/dev/null 2>&1; then echo '## firewalld'; firewall-cmd --state 2>&1 "
     "&& { firewall-cmd --list-ports 2>&1; for s in $(firewall-cmd --list-services 2>/dev/null); "
     "do firewall-cmd --info-service=\"$s\" 2>/dev/null | grep -E '^[[:space:]]*ports:'; done; }; "
     "fi; if command -v nft >/dev/null 2>&1; then echo '## nft'; nft list ruleset 2>&1 | head -n "
     "120; fi; if command -v iptables >/dev/null 2>&1; then echo '## iptables'; iptables -S INPUT "
     "2>&1 | head -n 80; fi; true",
     judge_firewall},
}};
constexpr std::array<Probe, 4> k_dns_failure = {{
    {"resolv_conf", "grep -vE '^[[:space:]]*(#|;|$)' /etc/resolv.conf", judge_resolv_conf},
    {"name_lookup",
     "o=$(getent ahosts \"$1\" 2>&1 || getent hosts \"$1\" 2>&1); s=$?; printf '%s\\n' \"$o\" | "
     "head -n 6; exit $s",
     judge_name_lookup},
    {"hosts_file", "grep -iF -e \"$1\" /etc/hosts | grep -v '^[[:space:]]*#' | head -n 20",
     judge_hosts_file},
    {"dns_query",
     "if command -v dig >/dev/null 2>&1; then for ns in $(grep -E '^[[:space:]]*nameserver' "
     "/etc/resolv.conf | awk '{print $2}' | head -n 3); do echo \"## $ns\"; dig +time=2 +tries=1 "
     "@\"$ns\" \"$1\" 2>&1 | grep -E 'status:|^[^;].*[[:space:]]IN[[:space:]]|timed out|no "
     "servers|couldn.t'; done; elif command -v nslookup >/dev/null 2>&1; then echo '## nslookup'; "
     "nslookup \"$1\" 2>&1 | head -n 20; else echo 'dig: command not found'; exit 127; fi",
     judge_dns_query},
}};
constexpr std::array<Probe, 3> k_clock_drift = {{
    {"clock_offset", "date -u +%s.%N", judge_clock_offset},
    {"time_sync", "timedatectl show 2>/dev/null || timedatectl status", judge_time_sync},
    {"ntp_status",
     "if command -v chronyc >/dev/null 2>&1; then echo '## chrony'; chronyc -n tracking 2>&1; elif "
     "command -v ntpq >/dev/null 2>&1; then echo '## ntpq'; ntpq -pn 2>&1 | head -n 15; elif "
     "command -v timedatectl >/dev/null 2>&1; then echo '## timesyncd'; timedatectl "
     "timesync-status 2>&1 | head -n 15; else echo 'chronyc: command not found'; exit 127; fi",
     judge_ntp_status},
}};

constexpr std::array<std::string_view, 1> kKeyService = {"unit_state"};
constexpr std::array<std::string_view, 2> kKeyHttp = {"nginx_state", "nginx_errors"};
constexpr std::array<std::string_view, 1> kKeyDisk = {"disk_space"};
constexpr std::array<std::string_view, 2> kKeyCpu = {"cpu_load", "cpu_split"};
constexpr std::array<std::string_view, 2> kKeyMemory = {"mem_usage", "oom_kills"};
constexpr std::array<std::string_view, 1> kKeyContainer = {"container_restarts"};
constexpr std::array<std::string_view, 1> kKeyPort = {"port_listen"};
constexpr std::array<std::string_view, 1> kKeyDns = {"name_lookup"};
constexpr std::array<std::string_view, 1> kKeyClock = {"clock_offset"};

constexpr std::string_view kNoValue = "this recipe takes no value";
constexpr std::string_view kEnterUnit = "enter the service unit";
constexpr std::string_view kPortMessage = "port must be a number from 1 to 65535";
constexpr std::string_view kHostMessage = "host name may use letters, digits, '.', '-' and '_'";
constexpr std::string_view kContainerMessage =
    "container name may use letters, digits, '.', '-' and '_'";

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool name_char(char c) {
    return ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}
bool all_name_chars(std::string_view s) {
    for (char c : s)
        if (!name_char(c)) return false;
    return true;
}

std::expected<std::string, Refusal> checked_target(TargetKind kind, std::string_view value) {
    const auto refuse = [](std::string_view message) {
        return std::unexpected(Refusal{"target", std::string(message)});
    };
    switch (kind) {
        case TargetKind::none:
            if (!value.empty()) return refuse(kNoValue);
            return std::string();
        case TargetKind::service_unit:
            if (value.empty()) return refuse(kEnterUnit);
            if (auto refused = service_inventory::validate_unit_name(value))
                return refuse(*refused);
            return std::string(value);
        case TargetKind::port: {
            const auto port = script_text::parse_u16(value);
            if (!port || *port == 0) return refuse(kPortMessage);
            return std::to_string(*port);
        }
        case TargetKind::host_name:
            if (value.empty()) return std::string(kDefaultHost);
            if (value.size() > 253 || value.front() == '-' || value.front() == '.' ||
                !all_name_chars(value))
                return refuse(kHostMessage);
            return std::string(value);
        case TargetKind::container_name:
            if (value.empty()) return std::string();
            if (value.size() > 128 || !ascii_alnum(value.front()) || !all_name_chars(value))
                return refuse(kContainerMessage);
            return std::string(value);
    }
    return refuse(kNoValue);
}

}  // namespace

bool Recipe::available() const {
    if (conclude == nullptr) return false;
    for (const auto& p : probes)
        if (p.judge == nullptr) return false;
    return true;
}

const Probe* Recipe::probe(std::string_view id) const {
    for (const auto& p : probes)
        if (p.id == id) return &p;
    return nullptr;
}

std::vector<std::string> Recipe::key_probe_ids() const {
    return {key_probes.begin(), key_probes.end()};
}

const std::array<Recipe, 9>& RECIPES() {
    static constexpr std::array<Recipe, 9> recipes = {{
        {"service_down", TargetKind::service_unit, k_service_down, kKeyService, conclude_service},
        {"http_502", TargetKind::none, k_http_502, kKeyHttp, conclude_http_502},
        {"disk_full", TargetKind::none, k_disk_full, kKeyDisk, conclude_disk},
        {"high_cpu", TargetKind::none, k_high_cpu, kKeyCpu, conclude_cpu},
        {"high_memory", TargetKind::none, k_high_memory, kKeyMemory, conclude_memory},
        {"container_restart_loop", TargetKind::container_name, k_container_restart_loop,
         kKeyContainer, conclude_container},
        {"port_unreachable", TargetKind::port, k_port_unreachable, kKeyPort, conclude_port},
        {"dns_failure", TargetKind::host_name, k_dns_failure, kKeyDns, conclude_dns},
        {"clock_drift", TargetKind::none, k_clock_drift, kKeyClock, conclude_clock},
    }};
    return recipes;
}

std::expected<Plan, Refusal> Plan::make(std::string_view recipe_id,
                                        std::optional<std::string_view> target,
                                        std::optional<std::string_view> engine) {
    std::string chosen;
    if (engine) {
        const auto name = docker_inventory::engine_name(*engine);
        if (!name) return std::unexpected(Refusal{"engine", "engine must be docker or podman"});
        chosen = *name;
    }
    for (const auto& recipe : RECIPES()) {
        if (recipe.id != recipe_id) continue;
        auto checked = checked_target(recipe.target_kind, script_text::trim(target.value_or("")));
        if (!checked) return std::unexpected(std::move(checked.error()));
        // Only the container probes read the engine.
        if (recipe.target_kind != TargetKind::container_name) chosen.clear();
        return Plan(recipe, std::move(*checked), std::move(chosen));
    }
    return std::unexpected(
        Refusal{"recipe", fmt::format("unknown diagnostic recipe: {}", recipe_id)});
}

std::string Plan::shown(std::string_view target, std::string_view command,
                        std::string_view engine) {
    const std::string quoted = shell::quote(target);
    const std::string quoted_engine = shell::quote(engine);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto one = command.find("\"$1\"", pos);
        const auto two = command.find("\"$2\"", pos);
        const auto at = std::min(one, two);
        if (at == std::string_view::npos) break;
        out.append(command.substr(pos, at - pos));
        out += at == one ? quoted : quoted_engine;
        pos = at + 4;
    }
    out.append(command.substr(pos));
    return redaction::redact(out);
}

std::vector<PlannedProbe> Plan::planned() const {
    std::vector<PlannedProbe> out;
    for (const auto& p : recipe_->probes)
        out.push_back({std::string(p.id), shown(target_, p.command, engine_)});
    return out;
}

std::string Plan::script(std::string_view token) const {
    // The container probes read the engine as "$2"; the others get only their target.
    const bool engine = recipe_->target_kind == TargetKind::container_name;
    std::string script = fmt::format(
        "_k={}\nif command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi\nR={}\n{}",
        token, shell::quote(target_), engine ? fmt::format("E={}\n", shell::quote(engine_)) : "");
    for (const auto& p : recipe_->probes)
        script += fmt::format(
            "printf '%s@@CHECK {0}@@\\n' \"$_k\"\n$T sh -c {1} klv \"$R\"{2} </dev/null 2>&1\n"
            "printf '\\n%s@@DONE %s %s@@\\n' \"$_k\" {0} \"$?\"\n",
            p.id, shell::quote(p.command), engine ? " \"$E\"" : "");
    return script;
}

}  // namespace klv::diagnostic_recipes
