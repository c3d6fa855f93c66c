#include "network/network_tools.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>

#include "base/utf8.hpp"
#include "operations/text_scan.hpp"
#include "os/shell.hpp"

namespace klv::network_tools {
namespace {

using script_text::trim;

std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The byte offset where the character after the first `count` characters starts.
std::size_t offset_of_scalar(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == count) return i;
        ++seen;
    }
    return text.size();
}

template <class T>
std::optional<T> read_number(std::string_view text) {
    if constexpr (std::is_same_v<T, double>)
        return script_text::parse_decimal(text);
    else
        return script_text::parse_u32(text);
}

// The standard text form of an IPv4 or IPv6 address written as `word`, or nothing.
std::optional<std::string> ip_text(std::string_view word) {
    const std::string w(word);
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, w.c_str(), buf) == 1 &&
        ::inet_ntop(AF_INET, buf, out, sizeof out) != nullptr)
        return std::string(out);
    if (::inet_pton(AF_INET6, w.c_str(), buf) == 1 &&
        ::inet_ntop(AF_INET6, buf, out, sizeof out) != nullptr)
        return std::string(out);
    return std::nullopt;
}

std::string_view strip_chars(std::string_view word, std::string_view chars) {
    while (!word.empty() && chars.find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
    while (!word.empty() && chars.find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    return word;
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

}  // namespace

ToolText tool_text(const models::CommandOutput& output) {
    ToolText out;
    out.output = std::string(utf8::trim_end(output.stdout_text));
    script_text::for_each_line(output.stderr_text, [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty()) return;
        if (line == models::kTimeoutNote) {
            if (!out.stopped) out.stopped = std::string(kTimedOut);
            return;
        }
        if (line == models::kCancelledNote) {
            out.stopped = std::string(kCancelled);
            return;
        }
        if (!out.output.empty()) out.output += '\n';
        out.output += line;
    });
    if (scalar_count(out.output) > kOutputLimit) {
        out.output.resize(offset_of_scalar(out.output, kOutputLimit));
        out.output += "\n\u2026";
    }
    return out;
}

Candidate ping_argv(std::string_view host, std::uint32_t count, std::uint32_t wait_secs) {
    return {"ping",
            {"-c", std::to_string(count), "-W", std::to_string(wait_secs), std::string(host)}};
}

std::string ping_script(std::string_view host, std::uint32_t count, std::uint32_t wait_secs) {
    return fmt::format(
        "h={0}\n"
        "command -v ping >/dev/null 2>&1 || {{ echo 'ping is not installed on this server'; exit "
        "127; }}\n"
        "case \"$(uname -s)\" in\n"
        "Darwin|*BSD) ping -c {1} -W {3} \"$h\" </dev/null 2>&1 ;;\n"
        "*) ping -c {1} -W {2} \"$h\" </dev/null 2>&1 ;;\n"
        "esac\n",
        shell::quote(host), count, wait_secs, std::uint64_t(wait_secs) * 1000);
}

template <class T>
std::optional<T> number_before(std::string_view line, std::string_view needle) {
    const std::size_t at = line.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto words = script_text::words(line.substr(0, at));
    if (words.empty()) return std::nullopt;
    std::string_view word = words.back();
    while (!word.empty() && (word.front() == '(' || word.front() == '+'))
        word.remove_prefix(1);
    return read_number<T>(word);
}

template <class T>
std::optional<T> number_after(std::string_view line, std::string_view needle) {
    const std::size_t at = line.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + needle.size());
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.'))
        ++n;
    if (n == 0) return std::nullopt;
    return read_number<T>(rest.substr(0, n));
}

template std::optional<std::uint32_t> number_before<std::uint32_t>(std::string_view,
                                                                   std::string_view);
template std::optional<double> number_before<double>(std::string_view, std::string_view);
template std::optional<std::uint32_t> number_after<std::uint32_t>(std::string_view,
                                                                  std::string_view);
template std::optional<double> number_after<double>(std::string_view, std::string_view);

PingNumbers parse_ping(std::string_view text) {
    PingNumbers n;
    script_text::for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty()) return;
        if (contains(line, "packets transmitted")) {
            n.transmitted = number_before<std::uint32_t>(line, " packets transmitted");
            n.received = number_before<std::uint32_t>(line, " packets received");
            if (!n.received) n.received = number_before<std::uint32_t>(line, " received");
            n.loss_percent = number_before<double>(line, "% packet loss");
        } else if (contains(line, "Sent = ")) {
            n.transmitted = number_after<std::uint32_t>(line, "Sent = ");
            n.received = number_after<std::uint32_t>(line, "Received = ");
            n.loss_percent = number_before<double>(line, "% loss");
        } else if (contains(line, "min/avg/max")) {
            const std::size_t eq = line.find('=');
            std::string_view values =
                eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
            while (values.ends_with("ms"))
                values.remove_suffix(2);
            values = trim(values);
            std::optional<double> parts[3];
            std::size_t start = 0;
            for (int i = 0; i < 3; ++i) {
                if (start > values.size()) break;
                const std::size_t slash = values.find('/', start);
                const std::string_view piece =
                    values.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                         : slash - start);
                parts[i] = script_text::parse_decimal(trim(piece));
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            n.min_ms = parts[0];
            n.avg_ms = parts[1];
            n.max_ms = parts[2];
        } else if (contains(line, "Minimum = ")) {
            n.min_ms = number_after<double>(line, "Minimum = ");
            n.max_ms = number_after<double>(line, "Maximum = ");
            n.avg_ms = number_after<double>(line, "Average = ");
        }
    });
    return n;
}

std::vector<Candidate> traceroute_argvs(std::string_view host) {
    return {{"traceroute", {"-n", "-q", "1", "-w", "2", "-m", "30", std::string(host)}},
            {"tracepath", {"-n", "-m", "30", std::string(host)}}};
}

std::string traceroute_script(std::string_view host) {
    return fmt::format(
        "h={}\n"
        "if command -v traceroute >/dev/null 2>&1; then traceroute -n -q 1 -w 2 -m 30 \"$h\" "
        "</dev/null 2>&1\n"
        "elif command -v tracepath >/dev/null 2>&1; then tracepath -n -m 30 \"$h\" </dev/null "
        "2>&1\n"
        "else echo 'neither traceroute nor tracepath is installed on this server'; exit 127; fi\n",
        shell::quote(host));
}

std::vector<Hop> parse_traceroute(std::string_view text) {
    std::vector<Hop> hops;
    script_text::for_each_line(text, [&](std::string_view line) {
        const auto words = script_text::words(line);
        if (words.empty()) return;
        std::string_view first = words.front();
        while (first.ends_with(':'))
            first.remove_suffix(1);
        while (first.ends_with('?'))
            first.remove_suffix(1);
        const auto number = script_text::parse_u32(first);
        if (!number) return;
        if (contains(line, "[LOCALHOST]")) return;
        Hop record;
        record.hop = *number;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string_view word = words[i];
            if (word == "*") {
                ++record.lost;
                continue;
            }
            const bool unit_next = i + 1 < words.size() && words[i + 1] == "ms";
            std::optional<std::string_view> number_text;
            if (word.size() >= 2 && word.ends_with("ms"))
                number_text = word.substr(0, word.size() - 2);
            else if (unit_next)
                number_text = word;
            if (number_text) {
                std::string_view t = *number_text;
                while (t.starts_with('<'))
                    t.remove_prefix(1);
                if (auto ms = script_text::parse_decimal(t)) {
                    record.rtt_ms.push_back(*ms);
                    if (unit_next) ++i;
                    continue;
                }
            }
            if (word == "no" && i + 1 < words.size() && words[i + 1] == "reply") {
                ++record.lost;
                continue;
            }
            if (!record.address)
                if (auto ip = ip_text(strip_chars(word, "()[]"))) record.address = std::move(*ip);
        }
        if (!hops.empty() && hops.back().hop == record.hop) {
            Hop& last = hops.back();
            if (!last.address) last.address = std::move(record.address);
            last.rtt_ms.insert(last.rtt_ms.end(), record.rtt_ms.begin(), record.rtt_ms.end());
            last.lost += record.lost;
        } else {
            hops.push_back(std::move(record));
        }
    });
    return hops;
}

std::string scan_script(const service_inventory::Markers& markers, std::string_view host,
                        const std::vector<std::uint16_t>& ports) {
    std::string list;
    for (auto p : ports) {
        if (!list.empty()) list += ' ';
        list += std::to_string(p);
    }
    return markers.script(fmt::format(
        "h={}\n"
        "echo \"$_k@@SCAN@@\"\n"
        "if command -v bash >/dev/null 2>&1 && timeout 1 true >/dev/null 2>&1; then m=bash\n"
        "elif command -v nc >/dev/null 2>&1; then m=nc\n"
        "else echo \"$_k@@STATE@@ unsupported\"; echo \"$_k@@END@@\"; exit 0; fi\n"
        "probe() {{\n"
        "if [ \"$m\" = bash ]; then timeout 2 bash -c 'exec 3<>\"/dev/tcp/$0/$1\"' \"$h\" \"$1\"; "
        "else nc -z -w 2 \"$h\" \"$1\"; fi </dev/null >/dev/null 2>&1 && echo \"$_k@@OPEN@@ $1\"\n"
        "}}\n"
        "n=0\n"
        "for port in {}; do\n"
        "probe \"$port\" &\n"
        "n=$((n + 1))\n"
        "if [ \"$n\" -ge 50 ]; then wait; n=0; fi\n"
        "done\n"
        "wait\n"
        "echo \"$_k@@END@@\"\n",
        shell::quote(host), list));
}

std::expected<ScanReading, DomainError> parse_scan(const models::CommandOutput& run,
                                                   const service_inventory::Markers& markers) {
    const auto sections = markers.sections(run.stdout_text);
    const auto rows =
        markers.rows_and_status(service_inventory::section_text(sections, "SCAN")).rows;
    for (const auto& row : rows)
        if (markers.tagged(trim(row), "STATE") == std::optional<std::string_view>("unsupported"))
            return std::unexpected(DomainError::remote(kScanUnsupported));
    ScanReading reading;
    if (!sections.contains("END")) {
        bool cancelled = false, timed_out = false;
        script_text::for_each_line(run.stderr_text, [&](std::string_view line) {
            line = trim(line);
            if (line == models::kCancelledNote) cancelled = true;
            if (line == models::kTimeoutNote) timed_out = true;
        });
        if (cancelled) {
            reading.stopped = std::string(kCancelled);
        } else if (timed_out) {
            reading.stopped = std::string(kTimedOut);
        } else {
            const std::string_view err = trim(run.stderr_text);
            const std::string why =
                err.empty() ? fmt::format("remote command exited with status {}", run.exit_code)
                            : std::string(err);
            return std::unexpected(DomainError::remote("the port scan did not complete: " + why));
        }
    }
    for (const auto& row : rows)
        if (auto value = markers.tagged(trim(row), "OPEN"))
            if (auto port = script_text::parse_u16(trim(*value))) reading.open.push_back(*port);
    std::sort(reading.open.begin(), reading.open.end());
    reading.open.erase(std::unique(reading.open.begin(), reading.open.end()), reading.open.end());
    return reading;
}

}  // namespace klv::network_tools
