#include "policy/business/business_api.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "account/commercial_client.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/panic.hpp"
#include "base/try.hpp"
#include "policy/catalog/catalog.hpp"
#include "recording/commands/recordings.hpp"
#include "tunnels/commands/supervisor.hpp"

namespace klv::business_api {

namespace {

constexpr std::string_view kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

using P = QueryParam;

struct Row {
    Method method;
    std::string_view path;
    std::vector<QueryParam> params;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {Method::GET, "/v1/orgs", {}},
        {Method::PUT, "/v1/session/context", {}},
        {Method::GET, "/v1/orgs/{org}", {}},
        {Method::PATCH, "/v1/orgs/{org}", {}},
        {Method::GET, "/v1/orgs/{org}/members", {}},
        {Method::PATCH, "/v1/orgs/{org}/members/{user}", {}},
        {Method::DELETE, "/v1/orgs/{org}/members/{user}", {P::revoke_mode}},
        {Method::POST, "/v1/orgs/{org}/leave", {}},
        {Method::GET, "/v1/orgs/{org}/invitations", {}},
        {Method::POST, "/v1/orgs/{org}/invitations", {}},
        {Method::DELETE, "/v1/orgs/{org}/invitations/{id}", {}},
        {Method::POST, "/v1/invitations/{id}/accept", {}},
        {Method::POST, "/v1/invitations/{id}/decline", {}},
        {Method::GET, "/v1/orgs/{org}/teams", {}},
        {Method::POST, "/v1/orgs/{org}/teams", {}},
        {Method::PATCH, "/v1/orgs/{org}/teams/{team}", {}},
        {Method::DELETE, "/v1/orgs/{org}/teams/{team}", {}},
        {Method::GET, "/v1/orgs/{org}/teams/{team}/members", {}},
        {Method::PUT, "/v1/orgs/{org}/teams/{team}/members/{user}", {}},
        {Method::DELETE, "/v1/orgs/{org}/teams/{team}/members/{user}", {}},
        {Method::GET, "/v1/orgs/{org}/policies", {}},
        {Method::PUT, "/v1/orgs/{org}/policies/{key}", {}},
        {Method::GET, "/v1/orgs/{org}/teams/{team}/policies", {}},
        {Method::PUT, "/v1/orgs/{org}/teams/{team}/policies/{key}", {}},
        {Method::DELETE, "/v1/orgs/{org}/teams/{team}/policies/{key}", {}},
        {Method::GET, "/v1/orgs/{org}/effective-policy", {P::team}},
        {Method::GET, "/v1/orgs/{org}/runbook-approvals/approvers", {P::team, P::runbook}},
        {Method::GET, "/v1/orgs/{org}/audit", {P::action, P::actor, P::team, P::before, P::limit}},
        {Method::GET, "/v1/orgs/{org}/account-keys", {}},
        {Method::GET, "/v1/orgs/{org}/vaults", {}},
        {Method::POST, "/v1/orgs/{org}/vaults/{vault}/reset", {}},
        {Method::GET, "/v1/orgs/{org}/access/grants", {P::user, P::status}},
        {Method::PATCH, "/v1/orgs/{org}/access/grants/{grant}", {}},
        {Method::POST, "/v1/orgs/{org}/access/grants/{grant}/retry", {}},
        {Method::GET, "/v1/orgs/{org}/access/member-keys", {}},
        {Method::GET, "/v1/orgs/{org}/resource-permissions/{rtype}/{resource}", {}},
        {Method::PUT, "/v1/orgs/{org}/resource-permissions/{rtype}/{resource}", {}},
    };
    return table;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string key_alternation() {
    std::string keys;
    for (const auto& policy : policy::CATALOG().policies) {
        if (!keys.empty()) keys += "|";
        keys += RE2::QuoteMeta(policy.key);
    }
    return "(?:" + keys + ")";
}

bool ascii_lower_uuid(std::string_view s) {
    return RE2::FullMatch(s, UUID_VALUE());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    const auto replaced =
        nlohmann::json(out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(replaced).get<std::string>();
}

std::string form_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(ch);
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool limit_ok(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.size() > 3 || v.front() == '0') return false;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 100;
}

bool value_ok(QueryParam p, const std::string& v) {
    switch (p) {
        case P::team:
        case P::user:
        case P::runbook:
            return RE2::FullMatch(v, UUID_VALUE());
        case P::action:
            return v.size() <= 64 && RE2::FullMatch(v, AUDIT_ACTION());
        case P::actor:
            return RE2::FullMatch(v, UUID_VALUE()) ||
                   (v.size() <= 254 && RE2::FullMatch(v, EMAIL()));
        case P::before:
            return RE2::FullMatch(v, CURSOR());
        case P::limit:
            return limit_ok(v);
        case P::status:
            return v == "pending" || v == "provisioned" || v == "revoking" || v == "revoked" ||
                   v == "failed";
        case P::revoke_mode:
            return v == "delete" || v == "lock";
    }
    return false;
}

std::unexpected<DomainError> refuse(std::string field, std::string_view message) {
    return std::unexpected(DomainError::validation(std::move(field), message));
}

}  // namespace

std::optional<Method> parse_method(std::string_view text) {
    for (Method m : {Method::GET, Method::POST, Method::PUT, Method::PATCH, Method::DELETE})
        if (method_name(m) == text) return m;
    return std::nullopt;
}

std::string_view method_name(Method m) {
    switch (m) {
        case Method::GET:
            return "GET";
        case Method::POST:
            return "POST";
        case Method::PUT:
            return "PUT";
        case Method::PATCH:
            return "PATCH";
        case Method::DELETE:
            return "DELETE";
    }
    return "GET";
}

std::string_view param_name(QueryParam p) {
    constexpr std::array<std::string_view, 9> names = {
        "team", "action", "actor", "before", "limit", "user", "status", "revoke_mode", "runbook"};
    return names[static_cast<std::size_t>(p)];
}

std::unique_ptr<const RE2> anchored(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<const RE2>("^(?:" + std::string(pattern) + ")$", options);
    if (!re->ok()) panic("allowlist pattern must compile");
    return re;
}

const RE2& UUID_VALUE() {
    static const std::unique_ptr<const RE2> re = anchored(kUuid);
    return *re;
}
const RE2& EMAIL() {
    static const std::unique_ptr<const RE2> re =
        anchored("[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+");
    return *re;
}
const RE2& CURSOR() {
    static const std::unique_ptr<const RE2> re = anchored("[A-Za-z0-9:._+-]{1,64}");
    return *re;
}
const RE2& AUDIT_ACTION() {
    static const std::unique_ptr<const RE2> re =
        anchored("[a-z]+(?:_[a-z]+)*\\.[a-z]+(?:_[a-z]+)*");
    return *re;
}

const std::vector<Route>& COMPILED_ROUTES() {
    static const std::vector<Route> routes = [] {
        const std::string keys = key_alternation();
        std::vector<Route> out;
        for (const auto& row : rows()) {
            std::string pattern = RE2::QuoteMeta(row.path);
            for (std::string_view name :
                 {"org", "team", "user", "id", "vault", "grant", "resource"})
                replace_all(pattern, fmt::format("\\{{{}\\}}", name), kUuid);
            replace_all(pattern, "\\{rtype\\}", "(?:vault|runbook)");
            replace_all(pattern, "\\{key\\}", keys);
            out.push_back({anchored(pattern), row.method, row.params});
        }
        return out;
    }();
    return routes;
}

std::expected<AllowedRequest, DomainError> allow(std::string_view method_text,
                                                 std::string_view path,
                                                 const std::optional<nlohmann::json>& body) {
    const auto method = parse_method(method_text);
    if (!method) return refuse("method", "method must be GET, POST, PUT, PATCH or DELETE");
    const auto mark = path.find('?');
    const std::string_view part = path.substr(0, mark);
    const Route* route = nullptr;
    for (const auto& r : COMPILED_ROUTES()) {
        if (r.method == *method && RE2::FullMatch(part, *r.pattern)) {
            route = &r;
            break;
        }
    }
    if (!route) return refuse("path", "not an organization API route Kelvantrim may call");
    AllowedRequest out{*method, std::string(part)};
    if (mark != std::string_view::npos) {
        if (route->params.empty()) return refuse("path", "this route takes no query parameters");
        const std::string_view query = path.substr(mark + 1);
        for (char c : query)
            if (c < '!' || c > '~' || c == '#')
                return refuse("path", "query contains characters that are not allowed");
        std::set<std::string> seen;
        std::string outgoing;
        std::size_t start = 0;
        while (start <= query.size()) {
            const auto end = std::min(query.find('&', start), query.size());
            const std::string_view piece = query.substr(start, end - start);
            start = end + 1;
            if (piece.empty()) continue;
            const auto eq = piece.find('=');
            const std::string name = form_decode(piece.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
            const QueryParam* param = nullptr;
            for (const auto& p : route->params)
                if (param_name(p) == name) param = &p;
            if (!param)
                return refuse("path", fmt::format("query parameter {} is not allowed here", name));
            if (!seen.insert(name).second)
                return refuse("path", fmt::format("query parameter {} is repeated", name));
            if (value.empty()) continue;
            if (!value_ok(*param, value))
                return refuse("path", fmt::format("query parameter {} has an invalid value", name));
            if (!outgoing.empty()) outgoing += "&";
            outgoing += form_encode(name) + "=" + form_encode(value);
        }
        if (!outgoing.empty()) out.path += "?" + outgoing;
    }
    if (body && !body->is_null()) {
        if (*method == Method::GET || *method == Method::DELETE)
            return refuse("body", "GET and DELETE requests take no body");
        if (!body->is_object()) return refuse("body", "request body must be a JSON object");
        if (body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > 65536)
            return refuse("body", "request body is limited to 64 KiB");
    }
    return out;
}

std::string request_label(std::string_view method, std::string_view path) {
    if (!parse_method(method)) return "? <unlisted>";
    if (!allow(method, path, std::nullopt)) return std::string(method) + " <unlisted>";
    std::string_view part = path.substr(0, path.find('?'));
    std::string out(method);
    out += ' ';
    std::size_t start = 0;
    while (true) {
        const auto slash = part.find('/', start);
        const std::string_view segment = part.substr(start, slash - start);
        out += ascii_lower_uuid(segment) ? std::string(":id") : std::string(segment);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

}  // namespace klv::business_api
