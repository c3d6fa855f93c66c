#include "policy/catalog/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/panic.hpp"

namespace klv::policy {

namespace {

constexpr std::string_view kText =
#include "policy/catalog/catalog_text.inc"
    ;

constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
#include "policy/catalog/labels.inc"
};

constexpr std::string_view kInvalid = "embedded business policy catalog must be valid JSON";

struct Invalid {};

const nlohmann::json& need(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw Invalid{};
    return *it;
}

std::vector<std::string> texts(const nlohmann::json& v) {
    if (!v.is_array()) throw Invalid{};
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) throw Invalid{};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::uint32_t u32(const nlohmann::json& v) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull) throw Invalid{};
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

bool boolean(const nlohmann::json& v) {
    if (!v.is_boolean()) throw Invalid{};
    return v.get<bool>();
}

PolicyKind read_kind(const nlohmann::json& p) {
    const auto& type = need(p, "type");
    if (!type.is_string()) throw Invalid{};
    const std::string t = type.get<std::string>();
    if (t == "boolean") {
        BooleanKind k{boolean(need(p, "default")), boolean(need(p, "restrictive")), std::nullopt};
        if (auto it = p.find("viewer"); it != p.end()) k.viewer = boolean(*it);
        return PolicyKind(k);
    }
    if (t == "environment_list") {
        EnvironmentListKind k;
        k.options = texts(need(p, "options"));
        if (auto it = p.find("default"); it != p.end() && !it->is_null())
            k.default_value = texts(*it);
        return PolicyKind(k);
    }
    if (t == "retention_days") {
        RetentionDaysKind k;
        k.min = u32(need(p, "min"));
        k.max = u32(need(p, "max"));
        if (auto it = p.find("default"); it != p.end() && !it->is_null())
            k.default_value = u32(*it);
        return PolicyKind(k);
    }
    if (t == "choice") {
        const auto& d = need(p, "default");
        if (!d.is_string()) throw Invalid{};
        return PolicyKind(ChoiceKind{d.get<std::string>(), texts(need(p, "options"))});
    }
    throw Invalid{};
}

// A whole number written without fraction or exponent.
bool written_as_integer(const nlohmann::json& v) {
    if (!v.is_number_integer()) return false;
    return true;
}

}  // namespace

nlohmann::json PolicyValue::to_json() const {
    return std::visit(
        [](const auto& x) -> nlohmann::json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return x;
            } else if constexpr (std::is_same_v<T, Environments>) {
                return x.names ? nlohmann::json(*x.names) : nlohmann::json(nullptr);
            } else if constexpr (std::is_same_v<T, RetentionDays>) {
                return x.days ? nlohmann::json(*x.days) : nlohmann::json(nullptr);
            } else {
                return x.value;
            }
        },
        v);
}

Result<PolicyValue> PolicyKind::parse(const nlohmann::json& value) const {
    return std::visit(
        [&](const auto& k) -> Result<PolicyValue> {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, BooleanKind>) {
                if (!value.is_boolean()) return fail("expected a boolean");
                return PolicyValue{value.get<bool>()};
            } else if constexpr (std::is_same_v<T, EnvironmentListKind>) {
                if (value.is_null()) return PolicyValue{PolicyValue::Environments{}};
                if (!value.is_array()) return fail("expected null or a list of environments");
                std::vector<std::string> names;
                for (const auto& item : value) {
                    if (!item.is_string() || std::find(k.options.begin(), k.options.end(),
                                                       item.get<std::string>()) == k.options.end())
                        return fail(fmt::format("unknown environment {}", item.dump()));
                    std::string name = item.get<std::string>();
                    if (std::find(names.begin(), names.end(), name) != names.end())
                        return fail(fmt::format("environment {} is listed twice", name));
                    names.push_back(std::move(name));
                }
                return PolicyValue{PolicyValue::Environments{std::move(names)}};
            } else if constexpr (std::is_same_v<T, RetentionDaysKind>) {
                if (value.is_null()) return PolicyValue{PolicyValue::RetentionDays{}};
                if (written_as_integer(value)) {
                    if (value.get<std::int64_t>() >= 0) {
                        auto n = value.get<std::uint64_t>();
                        if (n >= k.min && n <= k.max)
                            return PolicyValue{
                                PolicyValue::RetentionDays{static_cast<std::uint32_t>(n)}};
                    }
                }
                return fail(fmt::format("expected null or a whole number of days in {}..={}", k.min,
                                        k.max));
            } else {
                if (value.is_string()) {
                    const std::string s = value.get<std::string>();
                    if (std::find(k.options.begin(), k.options.end(), s) != k.options.end())
                        return PolicyValue{PolicyValue::Choice{s}};
                }
                return fail(fmt::format("expected one of {}", fmt::join(k.options, ", ")));
            }
        },
        kind_);
}

PolicyValue PolicyKind::default_value() const {
    return std::visit(
        [](const auto& k) -> PolicyValue {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, BooleanKind>)
                return PolicyValue{k.default_value};
            else if constexpr (std::is_same_v<T, EnvironmentListKind>)
                return PolicyValue{PolicyValue::Environments{k.default_value}};
            else if constexpr (std::is_same_v<T, RetentionDaysKind>)
                return PolicyValue{PolicyValue::RetentionDays{k.default_value}};
            else
                return PolicyValue{PolicyValue::Choice{k.default_value}};
        },
        kind_);
}

std::string_view PolicyKind::type_name() const {
    switch (kind_.index()) {
        case 0:
            return "boolean";
        case 1:
            return "environment_list";
        case 2:
            return "retention_days";
        default:
            return "choice";
    }
}

const CatalogPolicy* Catalog::find(std::string_view key) const {
    auto it = std::find_if(policies.begin(), policies.end(),
                           [&](const CatalogPolicy& p) { return p.key == key; });
    return it == policies.end() ? nullptr : &*it;
}

std::string_view Catalog::group_of(std::string_view key) const {
    for (const CatalogGroup& g : groups)
        if (std::find(g.policies.begin(), g.policies.end(), key) != g.policies.end()) return g.id;
    return {};
}

Result<Catalog> parse_catalog(std::string_view text) {
    Catalog catalog;
    try {
        auto doc = nlohmann::json::parse(text);
        if (!doc.is_object()) throw Invalid{};
        const auto& groups = need(doc, "groups");
        const auto& policies = need(doc, "policies");
        if (!groups.is_array() || !policies.is_array()) throw Invalid{};
        for (const auto& g : groups) {
            const auto& id = need(g, "id");
            if (!id.is_string()) throw Invalid{};
            catalog.groups.push_back({id.get<std::string>(), texts(need(g, "policies"))});
        }
        for (const auto& p : policies) {
            const auto& key = need(p, "key");
            if (!key.is_string()) throw Invalid{};
            catalog.policies.push_back({key.get<std::string>(), read_kind(p)});
        }
    } catch (const Invalid&) {
        return fail(std::string(kInvalid));
    } catch (const std::exception&) {
        return fail(std::string(kInvalid));
    }
    std::set<std::string> keys;
    for (const auto& p : catalog.policies)
        keys.insert(p.key);
    if (keys.size() < catalog.policies.size()) return fail("policy catalog has duplicate keys");
    std::vector<std::string> listed;
    for (const auto& g : catalog.groups)
        listed.insert(listed.end(), g.policies.begin(), g.policies.end());
    std::set<std::string> distinct(listed.begin(), listed.end());
    if (distinct.size() != listed.size()) return fail("a policy is listed in two groups");
    if (distinct != keys) return fail("every policy must belong to exactly one catalog group");
    return catalog;
}

std::string_view embedded_catalog_text() {
    return kText;
}

const Catalog& CATALOG() {
    static const Catalog* catalog = [] {
        auto parsed = parse_catalog(kText);
        if (!parsed) klv::panic(parsed.error().message());
        return new Catalog(std::move(*parsed));
    }();
    return *catalog;
}

std::string_view label(std::string_view key) {
    for (const auto& [k, l] : kLabels)
        if (k == key) return l;
    return "This action";
}

}  // namespace klv::policy
