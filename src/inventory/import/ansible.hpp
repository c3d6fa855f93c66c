#pragma once
// The model of an Ansible inventory that both of its forms, INI and YAML, are read into: groups,
// child groups, group and host variables and host patterns with their ranges, and the candidates
// it resolves to. Every growth is capped so that a hostile file costs no more than a few
// megabytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "inventory/import/readers.hpp"

namespace klv::commands::servers::inventory_import::ansible {

// The connection variables, the only ones kept, by their canonical names.
enum Var : std::size_t {
    ansible_host,
    ansible_ssh_host,
    ansible_port,
    ansible_ssh_port,
    ansible_user,
    ansible_ssh_user,
    ansible_ssh_private_key_file,
    ansible_private_key_file,
    ansible_connection,
    var_count
};

// The variable of a key, compared exactly after trimming; none for every other key.
std::optional<Var> var_of(std::string_view key);
std::string_view var_name(Var var);

// The value a YAML inventory gives where a text belongs (a list or a mapping); the candidate
// that uses it gets a problem.
// It is one object, told apart by its address.
extern const std::string_view k_not_a_text;

using LineVars = std::vector<std::pair<Var, std::string_view>>;

class Inventory {
  public:
    Inventory();

    // Room for this many groups up front, which spares the rehashing of a table that may grow to
    // hundreds of thousands of them.
    void expect_groups(std::size_t count);

    // The id of a group, registered on first use; the name must outlive the inventory.
    std::size_t group_id(std::string_view name);
    void add_child(std::size_t child, std::size_t parent);
    void set_group_var(std::size_t group, Var var, std::string_view value);
    // The hosts of one pattern (a range expands; a port after the last colon of a name that is
    // not an IPv6 address becomes the hosts' ansible_port) as members of `group`, each then
    // given the variables of its line in order.
    void add_hosts(std::string_view pattern, std::size_t group, const LineVars& vars);

    // One candidate per host in order of first appearance (local connections left out), then
    // one per host range that could not be expanded; "the inventory holds no hosts" when it
    // names none.
    ReadResult candidates();

    // Texts that the inventory must keep for its views (the ports taken from host patterns).
    std::string_view keep(std::string_view text);

  private:
    struct Vars {
        std::array<std::string_view, var_count> values{};
        std::uint16_t present = 0;

        bool has(std::size_t i) const { return (present >> i) & 1u; }
        void set(std::size_t i, std::string_view v) {
            values[i] = v;
            present = static_cast<std::uint16_t>(present | (1u << i));
        }
    };

    struct Host {
        std::vector<std::size_t> groups;
        std::array<std::string, var_count> values;  // the host's own, from its lines
        std::uint16_t present = 0;
        std::uint16_t not_text = 0;  // values that were k_not_a_text

        void set(std::size_t i, std::string_view v) {
            const auto bit = static_cast<std::uint16_t>(1u << i);
            values[i] = v;
            present = static_cast<std::uint16_t>(present | bit);
            not_text = static_cast<std::uint16_t>(
                v.data() == k_not_a_text.data() ? not_text | bit : not_text & ~bit);
        }
        // Views of the host's own values; valid while the host is not moved.
        Vars vars() const;
    };

    enum class RangeProblem { malformed, too_large };

    struct PairHash {
        std::size_t operator()(const std::pair<std::size_t, std::size_t>& p) const {
            return std::hash<std::size_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
        }
    };

    static void overlay(Vars& target, const Vars& source);
    const Vars& vars_of(std::size_t g) const;
    const std::vector<std::size_t>& parents_of(std::size_t g) const;
    const Vars& resolved(std::size_t g);
    std::optional<ImportCandidate> host_candidate(const std::string& name, const Host& host,
                                                  const Vars& vars) const;

    // Group names are views of the inventory's text (or the two built-in names).
    std::vector<std::string_view> group_names_;
    std::unordered_map<std::string_view, std::size_t> group_index_;
    std::unordered_map<std::size_t, Vars> group_vars_;
    std::unordered_map<std::size_t, std::vector<std::size_t>> parents_;
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> parent_pairs_;
    std::vector<std::string> host_names_;
    std::unordered_map<std::string, std::size_t> host_index_;
    std::vector<Host> hosts_;
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> memberships_;
    std::vector<std::pair<std::string, RangeProblem>> range_problems_;
    std::unordered_map<std::size_t, Vars> resolved_;
    std::deque<std::string> kept_;
    std::size_t budget_;
};

}  // namespace klv::commands::servers::inventory_import::ansible
