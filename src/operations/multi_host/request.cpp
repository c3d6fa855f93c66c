#include "operations/multi_host/request.hpp"

#include "ai/risk.hpp"
#include "models/environment.hpp"

namespace klv::multi_host {
namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool valid_run_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxRunIdBytes) return false;
    for (char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> engine_refusal(const MultiHostRequest& request,
                                          const std::vector<models::Server>& servers) {
    if (servers.empty() || request.server_ids.empty()) return "select at least one server";
    if (request.run_id && !valid_run_id(*request.run_id))
        return "run_id must be a UUID-like identifier up to 64 characters";
    if (servers.size() > kMaxTargets || request.server_ids.size() > kMaxTargets)
        return "multi-host operations are limited to 50 targets";
    if (is_blank(request.command) || request.command.size() > kMaxCommandBytes)
        return "command must contain 1 to 16384 bytes";
    if (request.concurrency == 0 || request.concurrency > kMaxConcurrency)
        return "1 to 8 hosts may run at once";
    if (!request.production_confirmed) {
        for (const auto& server : servers)
            if (environment::is_production(server.environment))
                return "production targets require explicit production confirmation";
    }
    if (!request.destructive_confirmed && ai_control::approval::is_destructive(request.command))
        return "destructive commands require an additional explicit confirmation";
    if (!request.rolling && request.health_check) return "a health check needs a rolling run";
    if (request.rolling) {
        if (auto refused = request.rolling->validate()) return refused;
    }
    if (request.health_check) {
        const std::string& check = *request.health_check;
        if (is_blank(check) || check.size() > kMaxCommandBytes)
            return "the health check must contain 1 to 16384 bytes";
        if (ai_control::approval::is_destructive(check))
            return "the health check must change nothing: use a read-only command";
    }
    return std::nullopt;
}

std::string describe_targets(const MultiHostRequest& request) {
    std::string out;
    for (std::size_t i = 0; i < request.server_ids.size(); ++i) {
        if (i) out += ", ";
        out += request.server_ids[i];
    }
    if (request.rolling) out += " · " + rolling::Rolling::describe(request.rolling->batch);
    if (request.health_check) out += " with a health check";
    return out;
}

}  // namespace klv::multi_host
