// The YAML form of an Ansible inventory, read by the rules of the INI form: the top-level keys
// are groups; a group's `hosts` maps host patterns to their variables, its `children` maps the
// names of its child groups to their own definitions, and its `vars` holds its variables. Only
// hosts become candidates, never the keys around them.
//
// The document is parsed from yaml-cpp's event stream into a compact tree of our own, so that
// its size, its nesting and the reuse of anchors stay bounded whatever the file holds.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <set>
#include <streambuf>

#include <fmt/format.h>

#include "inventory/import/ansible.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

constexpr std::size_t k_max_nodes = 1u << 20;
constexpr std::size_t k_max_depth = 256;
constexpr std::size_t k_max_group_depth = 16;
constexpr std::size_t k_max_merge_depth = 8;

enum class NodeKind : std::uint8_t { null, scalar, map, sequence };

struct Node {
    NodeKind kind = NodeKind::null;
    std::uint32_t first = 0;  // scalar: its text; collections: their first item
    std::uint32_t count = 0;  // items; a map's are its keys and values in turn
};

// A refusal while the tree is built.
struct TooLarge {
    YAML::Mark mark;
};

// An input stream over the caller's text, without a copy.
class ViewBuffer final : public std::streambuf {
  public:
    explicit ViewBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

struct AnsibleYaml {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> items;
    std::deque<std::string> texts;
    std::uint32_t root = 0;

    std::string_view text(const Node& n) const { return texts[n.first]; }
    std::span<const std::uint32_t> items_of(const Node& n) const {
        return std::span<const std::uint32_t>(items).subspan(n.first, n.count);
    }
};

namespace {

class TreeBuilder final : public YAML::EventHandler {
  public:
    explicit TreeBuilder(AnsibleYaml& tree) : tree_(tree) { tree_.nodes.push_back(Node{}); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        finished(add(mark, Node{}), anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const std::uint32_t at = anchor < anchors_.size() ? anchors_[anchor] : 0;
        room(mark);
        child(at);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        const auto text = static_cast<std::uint32_t>(tree_.texts.size());
        tree_.texts.push_back(value);
        finished(add(mark, Node{.kind = NodeKind::scalar, .first = text, .count = 0}), anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, NodeKind::sequence, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, NodeKind::map, anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        std::uint32_t node;
        std::size_t scratch;
    };

    void room(const YAML::Mark& mark) {
        if (tree_.nodes.size() + tree_.items.size() + scratch_.size() >= k_max_nodes)
            throw TooLarge{mark};
    }

    std::uint32_t add(const YAML::Mark& mark, Node node) {
        room(mark);
        tree_.nodes.push_back(node);
        return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
    }

    void remember(std::uint32_t node, YAML::anchor_t anchor) {
        if (anchor == YAML::NullAnchor) return;
        if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, 0);
        anchors_[anchor] = node;
    }

    void finished(std::uint32_t node, YAML::anchor_t anchor) {
        remember(node, anchor);
        child(node);
    }

    void child(std::uint32_t node) {
        if (open_.empty())
            tree_.root = node;
        else
            scratch_.push_back(node);
    }

    void open(const YAML::Mark& mark, NodeKind kind, YAML::anchor_t anchor) {
        if (open_.size() >= k_max_depth) throw TooLarge{mark};
        const std::uint32_t node = add(mark, Node{.kind = kind, .first = 0, .count = 0});
        remember(node, anchor);  // an alias inside the collection names the collection itself
        open_.push_back({node, scratch_.size()});
    }

    void close() {
        if (open_.empty()) return;
        const Open done = open_.back();
        open_.pop_back();
        Node& node = tree_.nodes[done.node];
        node.first = static_cast<std::uint32_t>(tree_.items.size());
        node.count = static_cast<std::uint32_t>(scratch_.size() - done.scratch);
        tree_.items.insert(tree_.items.end(),
                           scratch_.begin() + static_cast<std::ptrdiff_t>(done.scratch),
                           scratch_.end());
        scratch_.resize(done.scratch);
        child(done.node);
    }

    AnsibleYaml& tree_;
    std::vector<Open> open_;
    std::vector<std::uint32_t> scratch_;
    std::vector<std::uint32_t> anchors_;
};

// Whether the text is written the way YAML inventories are: its first line that is neither
// blank nor a comment opens a document or a mapping ("---", "all:"), and some line starts a
// group's hosts, children or vars.
bool written_as_yaml_inventory(std::string_view t) {
    bool first = true;
    bool opens = false;
    bool sections = false;
    for (std::string_view raw : text::lines(t)) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        if (first) {
            first = false;
            opens = line.starts_with("---") || (!line.starts_with('[') && line.ends_with(':'));
            if (!opens) return false;
        }
        if (line.starts_with("hosts:") || line.starts_with("children:") ||
            line.starts_with("vars:"))
            sections = true;
        if (sections) break;
    }
    return opens && sections;
}

std::string at_position(std::string message, const YAML::Mark& mark) {
    if (mark.line >= 0 && mark.column >= 0)
        message += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    return message;
}

class Walker {
  public:
    // Each entry of the tree is visited about once; only aliases make a walk longer, and the
    // budget bounds what they can add.
    Walker(const AnsibleYaml& tree, ansible::Inventory& inventory)
        : tree_(tree),
          inventory_(inventory),
          budget_(4 * (tree.nodes.size() + tree.items.size()) + 4096) {}

    void groups() {
        const Node& root = tree_.nodes[tree_.root];
        for_each_entry(root, [&](std::string_view name, std::uint32_t value) {
            group(name, value, std::nullopt, 0);
        });
    }

  private:
    template <class Each>
    void for_each_entry(const Node& map, Each&& each) const {
        if (map.kind != NodeKind::map) return;
        const auto items = tree_.items_of(map);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (budget_ == 0) return;
            --budget_;
            const Node& key = tree_.nodes[items[i]];
            if (key.kind != NodeKind::scalar) continue;
            each(tree_.text(key), items[i + 1]);
        }
    }

    // The text of a value: a scalar's text, empty for a null, the not-a-text mark otherwise.
    std::string_view value_text(std::uint32_t at) const {
        const Node& n = tree_.nodes[at];
        if (n.kind == NodeKind::scalar) return tree_.text(n);
        if (n.kind == NodeKind::null) return {};
        return ansible::k_not_a_text;
    }

    // The connection variables of a mapping, those it merges in ("<<") first so that its own
    // keys win, and of several merged mappings the first one winning.
    void variables(std::uint32_t at, ansible::LineVars& out, std::size_t depth) const {
        const Node& map = tree_.nodes[at];
        if (map.kind != NodeKind::map || depth > k_max_merge_depth) return;
        for_each_entry(map, [&](std::string_view key, std::uint32_t value) {
            if (key != "<<") return;
            const Node& merged = tree_.nodes[value];
            if (merged.kind == NodeKind::sequence) {
                const auto list = tree_.items_of(merged);
                for (auto it = list.rbegin(); it != list.rend() && budget_ > 0; ++it) {
                    --budget_;
                    variables(*it, out, depth + 1);
                }
            } else {
                variables(value, out, depth + 1);
            }
        });
        for_each_entry(map, [&](std::string_view key, std::uint32_t value) {
            if (const auto var = ansible::var_of(key)) out.emplace_back(*var, value_text(value));
        });
    }

    void hosts(std::uint32_t at, std::size_t group) {
        const Node& n = tree_.nodes[at];
        if (n.kind == NodeKind::sequence) {  // a list of names, as some hand-written files have
            for (const std::uint32_t item : tree_.items_of(n)) {
                if (budget_ == 0) return;
                --budget_;
                if (const Node& name = tree_.nodes[item]; name.kind == NodeKind::scalar)
                    inventory_.add_hosts(tree_.text(name), group, {});
            }
            return;
        }
        for_each_entry(n, [&](std::string_view pattern, std::uint32_t value) {
            ansible::LineVars vars;
            variables(value, vars, 0);
            inventory_.add_hosts(pattern, group, vars);
        });
    }

    void group(std::string_view name, std::uint32_t at, std::optional<std::size_t> parent,
               std::size_t depth) {
        const std::size_t g = inventory_.group_id(name);
        if (parent) inventory_.add_child(g, *parent);
        // A group met again through the same definition (an alias) adds nothing new.
        if (depth > k_max_group_depth || !done_.insert({g, at}).second) return;
        // Hosts listed straight under "all" belong to no group, as those before the first
        // section of an INI inventory.
        const std::size_t members = name == "all" ? 0 : g;
        for_each_entry(tree_.nodes[at], [&](std::string_view key, std::uint32_t value) {
            if (key == "hosts") {
                hosts(value, members);
            } else if (key == "vars") {
                ansible::LineVars vars;
                variables(value, vars, 0);
                for (const auto& [var, text] : vars)
                    inventory_.set_group_var(g, var, text);
            } else if (key == "children") {
                const Node& children = tree_.nodes[value];
                if (children.kind == NodeKind::sequence) {
                    for (const std::uint32_t item : tree_.items_of(children)) {
                        if (budget_ == 0) return;
                        --budget_;
                        if (const Node& child = tree_.nodes[item]; child.kind == NodeKind::scalar)
                            group(tree_.text(child), 0, g, depth + 1);
                    }
                    return;
                }
                for_each_entry(children, [&](std::string_view child, std::uint32_t definition) {
                    group(child, definition, g, depth + 1);
                });
            }
        });
    }

    const AnsibleYaml& tree_;
    ansible::Inventory& inventory_;
    std::set<std::pair<std::size_t, std::uint32_t>> done_;
    mutable std::size_t budget_;
};

// Whether the mapping at the root defines a group: some top-level value is a mapping with
// hosts, children or vars.
bool defines_groups(const AnsibleYaml& tree) {
    const Node& root = tree.nodes[tree.root];
    const auto items = tree.items_of(root);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const Node& group = tree.nodes[items[i + 1]];
        if (group.kind != NodeKind::map) continue;
        const auto keys = tree.items_of(group);
        for (std::size_t k = 0; k + 1 < keys.size(); k += 2) {
            const Node& key = tree.nodes[keys[k]];
            if (key.kind != NodeKind::scalar) continue;
            const std::string_view word = tree.text(key);
            if (word == "hosts" || word == "children" || word == "vars") return true;
        }
    }
    return false;
}

// Whether the first line that is neither blank nor a comment can begin a YAML mapping or list
// ("---", "all:", "key: value", "- item", "{"): an INI inventory begins with a section header or
// a host line and is not parsed as YAML at all, which spares it a pass over the whole file.
bool begins_like_yaml(std::string_view t) {
    for (std::string_view raw : text::lines(t)) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        return line.starts_with("---") || line.starts_with("%YAML") || line.starts_with('{') ||
               line == "-" || line.starts_with("- ") || line.ends_with(':') ||
               line.find(": ") != std::string_view::npos;
    }
    return false;
}

}  // namespace

AnsibleYamlProbe probe_ansible_yaml(std::string_view t) {
    using Kind = AnsibleYamlProbe::Kind;
    if (!begins_like_yaml(t)) return {};
    auto tree = std::make_shared<AnsibleYaml>();
    std::optional<std::string> failure;
    try {
        ViewBuffer buffer(t);
        std::istream in(&buffer);
        YAML::Parser parser(in);
        TreeBuilder builder(*tree);
        if (!parser.HandleNextDocument(builder)) return {};
    } catch (const TooLarge& e) {
        failure = at_position(fmt::format("it is nested deeper than {} levels or holds more than "
                                          "{} values",
                                          k_max_depth, k_max_nodes),
                              e.mark);
    } catch (const YAML::ParserException& e) {
        failure = at_position(e.msg, e.mark);
    } catch (const YAML::Exception& e) {
        failure = e.what();
    }
    if (failure) {
        if (!written_as_yaml_inventory(t)) return {};
        return AnsibleYamlProbe{
            .kind = Kind::unreadable,
            .document = nullptr,
            .problem = fmt::format("the Ansible inventory cannot be read as YAML: {}", *failure)};
    }
    const Node& root = tree->nodes[tree->root];
    if (root.kind == NodeKind::sequence) {
        // A list of scalars may be an INI line such as "[web]"; a list of collections (a
        // playbook) is YAML through and through.
        for (const std::uint32_t item : tree->items_of(root))
            if (const NodeKind k = tree->nodes[item].kind;
                k == NodeKind::map || k == NodeKind::sequence)
                return AnsibleYamlProbe{.kind = Kind::other_yaml};
        return {};
    }
    if (root.kind != NodeKind::map) return {};
    if (!defines_groups(*tree)) return AnsibleYamlProbe{.kind = Kind::other_yaml};
    return AnsibleYamlProbe{.kind = Kind::inventory, .document = std::move(tree)};
}

ReadResult read_ansible_yaml(const AnsibleYaml& document) {
    ansible::Inventory inventory;
    Walker(document, inventory).groups();
    return inventory.candidates();
}

}  // namespace klv::commands::servers::inventory_import
