#pragma once
// The organisation policies this program knows: 35 policies in 6 groups, each with a kind, a
// default and the values an organisation may set, read once from a JSON document compiled into
// the program; and the human label of each policy key used in refusal messages.
//
// Module klv_policy_catalog (src/policy/catalog/): the organisation policy catalogue and labels
// (`policy::CATALOG`), the RFC 3339 reader (`rfc3339::parse`) and the organisation check of the
// signed account document (`policy::validate_organization` over `OrganizationFacts`), low so that
// the account client can refuse a document naming a broken organisation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace klv::policy {

struct BooleanKind {
    bool default_value = false;
    bool restrictive = false;
    std::optional<bool> viewer;
};
struct EnvironmentListKind {
    std::optional<std::vector<std::string>> default_value;
    std::vector<std::string> options;
};
struct RetentionDaysKind {
    std::optional<std::uint32_t> default_value;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};
struct ChoiceKind {
    std::string default_value;
    std::vector<std::string> options;
};

struct PolicyValue {
    struct Environments {
        std::optional<std::vector<std::string>> names;  // none: every environment
        bool operator==(const Environments&) const = default;
    };
    struct RetentionDays {
        std::optional<std::uint32_t> days;  // none: no cap
        bool operator==(const RetentionDays&) const = default;
    };
    struct Choice {
        std::string value;
        bool operator==(const Choice&) const = default;
    };
    std::variant<bool, Environments, RetentionDays, Choice> v;

    bool operator==(const PolicyValue&) const = default;
    const bool* as_bool() const { return std::get_if<bool>(&v); }
    nlohmann::json to_json() const;
};

class PolicyKind {
  public:
    using Variant = std::variant<BooleanKind, EnvironmentListKind, RetentionDaysKind, ChoiceKind>;
    PolicyKind(Variant kind) : kind_(std::move(kind)) {}  // NOLINT: a kind is its variant

    // Reads a value an organisation sent; the error text names what was expected.
    Result<PolicyValue> parse(const nlohmann::json& value) const;
    PolicyValue default_value() const;
    // "boolean", "environment_list", "retention_days" or "choice".
    std::string_view type_name() const;
    const Variant& variant() const { return kind_; }
    const BooleanKind* as_boolean() const { return std::get_if<BooleanKind>(&kind_); }

  private:
    Variant kind_;
};

struct CatalogGroup {
    std::string id;
    std::vector<std::string> policies;
};
struct CatalogPolicy {
    std::string key;
    PolicyKind kind;
};
struct Catalog {
    std::vector<CatalogGroup> groups;
    std::vector<CatalogPolicy> policies;

    const CatalogPolicy* find(std::string_view key) const;
    // The id of the group that lists the key ("" when none does).
    std::string_view group_of(std::string_view key) const;
};

// The process-wide catalogue, built on first use; a catalogue that does not hold together is a
// fault of the build and stops the process.
const Catalog& CATALOG();
// Builds a catalogue from a document; the error is one of the fixed texts of the checks.
Result<Catalog> parse_catalog(std::string_view text);
std::string_view embedded_catalog_text();

// The label of a policy key, or "This action" for any other text.
std::string_view label(std::string_view key);

}  // namespace klv::policy
