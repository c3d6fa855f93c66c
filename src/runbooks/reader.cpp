#include "runbooks/reader.hpp"

#include "runbooks/reader_paths.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <istream>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

namespace klv::runbook_runner {
namespace {

namespace yaml = records::yaml;
using models::RunbookSpec;
using models::VariableKind;
using models::VariableSpec;

constexpr std::string_view kVariableShape = "a default value or a typed variable (`type: ...`)";

// An input stream over the caller's text, without a copy.
class ViewBuffer final : public std::streambuf {
  public:
    explicit ViewBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

std::string with_position(std::string message, const YAML::Mark& mark) {
    if (mark.line >= 0 && mark.column >= 0 && !(mark.line == 0 && mark.column == 0))
        message += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    return message;
}

std::optional<std::uint32_t> line_of(const YAML::Mark& mark) {
    if (mark.line < 0) return 1;
    return static_cast<std::uint32_t>(mark.line) + 1;
}

// A refusal of the document rules, thrown out of the event handler.
struct Refusal {
    std::string_view message;
    YAML::Mark mark;
};

// The document rules, on the event stream: one document, bounded nesting, and a bounded total of
// scalar bytes with every alias use counted again (an alias to a collection still open, as in
// `&a [*a]`, counts what that collection holds so far, so no use is ever followed twice).
class DocumentRules final : public YAML::EventHandler {
  public:
    explicit DocumentRules(std::uint64_t budget) : budget_(budget) {}

    int documents() const { return documents_; }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (documents_++ > 0) throw Refusal{kTwoDocuments, mark};
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(mark, 0, anchor); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        add(mark, value.size(), anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        add(mark, size_of(anchor), YAML::NullAnchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        YAML::anchor_t anchor;
        std::uint64_t size;
    };

    std::uint64_t size_of(YAML::anchor_t anchor) const {
        for (const Open& o : open_)
            if (o.anchor == anchor) return o.size;
        return anchor < sizes_.size() ? sizes_[anchor] : 0;
    }

    void remember(YAML::anchor_t anchor, std::uint64_t size) {
        if (anchor == YAML::NullAnchor) return;
        if (sizes_.size() <= anchor) sizes_.resize(anchor + 1, 0);
        sizes_[anchor] = size;
    }

    void add(const YAML::Mark& mark, std::uint64_t size, YAML::anchor_t anchor) {
        counted_ += size;
        if (counted_ > budget_) throw Refusal{kAliasesTooLarge, mark};
        remember(anchor, size);
        for (Open& o : open_)
            o.size += size;
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (open_.size() >= kMaxDepth) throw Refusal{kTooDeep, mark};
        open_.push_back({anchor, 0});
    }

    void close() {
        if (open_.empty()) return;
        const Open done = open_.back();
        open_.pop_back();
        remember(done.anchor, done.size);
    }

    std::uint64_t budget_;
    std::uint64_t counted_ = 0;
    int documents_ = 0;
    std::vector<Open> open_;
    std::vector<std::uint64_t> sizes_;
};

std::optional<ReadError> check_document_rules(std::string_view text) {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    DocumentRules rules(std::max<std::uint64_t>(kMinAliasBudget, 2 * std::uint64_t{text.size()}));
    try {
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(rules)) return ReadError{std::string(kNoDocument), {}};
        try {
            if (parser.HandleNextDocument(rules)) return ReadError{std::string(kTwoDocuments), 1};
        } catch (const YAML::ParserException& e) {
            // Whatever follows the first document begins a second one, readable or not.
            return ReadError{with_position(std::string(kTwoDocuments), e.mark), line_of(e.mark)};
        }
    } catch (const Refusal& r) {
        return ReadError{with_position(std::string(r.message), r.mark), line_of(r.mark)};
    } catch (const YAML::DeepRecursion& e) {
        return ReadError{with_position(std::string(kTooDeep), e.mark), line_of(e.mark)};
    } catch (const YAML::ParserException& e) {
        return ReadError{with_position(e.msg, e.mark), line_of(e.mark)};
    } catch (const YAML::Exception& e) {
        return ReadError{e.what(), 1};
    }
    return std::nullopt;
}

// The line of a record-layer message: its " at line L column C" suffix, else the first line.
std::uint32_t line_in(std::string_view message) {
    const auto at = message.rfind(" at line ");
    if (at == std::string_view::npos) return 1;
    std::string_view rest = message.substr(at + 9);
    std::uint32_t line = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    if (ec != std::errc() || line == 0) return 1;
    rest = rest.substr(static_cast<std::size_t>(end - rest.data()));
    if (!rest.starts_with(" column ")) return 1;
    rest.remove_prefix(8);
    if (rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    return line;
}

bool null_written_out(const YAML::Node& node, const yaml::Context& ctx) {
    return node.IsNull() && !yaml::scalar_text(node, ctx).empty();
}

// The text of a plain variable's value as the document gives it: a plain scalar's source text, a
// quoted or block scalar's value, and for a null the word it was written with (an anchor or a
// tag before it is not part of it).
std::string plain_default(const YAML::Node& node, const yaml::Context& ctx) {
    if (!node.IsNull()) return node.Scalar();
    const auto mark = node.Mark();
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= ctx.source.size()) return {};
    std::string_view rest = ctx.source.substr(static_cast<std::size_t>(mark.pos));
    auto skip_token = [&rest](char lead) {
        if (rest.empty() || rest.front() != lead) return false;
        const auto end = rest.find_first_of(" \t\r\n,]}");
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const auto word = rest.find_first_not_of(" \t");
        rest = word == std::string_view::npos ? std::string_view() : rest.substr(word);
        return true;
    };
    while (skip_token('&') || skip_token('!')) {
    }
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
        if (!rest.starts_with(word)) continue;
        if (rest.size() == word.size()) return std::string(word);
        const char next = rest[word.size()];
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' ||
            next == ']' || next == '}' || next == '#')
            return std::string(word);
    }
    return {};
}

std::string typed_default(std::string_view name, const VariableSpec& spec) {
    if (spec.default_) return *spec.default_;
    if (spec.type == VariableKind::secret) return std::string(name);
    if (spec.type == VariableKind::boolean) return "false";
    return {};
}

void read_variables(const YAML::Node& node, const yaml::Context& ctx, RunbookSpec& spec) {
    if (null_written_out(node, ctx) || (!node.IsNull() && !node.IsMap()))
        yaml::fail(node, "variables", records::invalid_type(yaml::describe(node, ctx), "a map"));
    if (!node.IsMap()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node key = it->first;
        const YAML::Node value = it->second;
        if (key.IsMap() || key.IsSequence())
            yaml::fail(key, "variables",
                       records::invalid_type(yaml::describe(key, ctx), "a string"));
        const std::string name = yaml::scalar_text(key, ctx);
        const std::string path = yaml::child_path("variables", name);
        if (value.IsMap()) {
            VariableSpec typed;
            yaml::read(value, ctx, path, typed);
            spec.variables[name] = typed_default(name, typed);
            spec.variable_types[name] = std::move(typed);
        } else if (value.IsSequence()) {
            yaml::fail(value, path,
                       records::invalid_type(yaml::describe(value, ctx), kVariableShape));
        } else {
            spec.variables[name] = plain_default(value, ctx);
            spec.variable_types.erase(name);
        }
    }
}

void read_steps(const YAML::Node& node, const yaml::Context& ctx, RunbookSpec& spec) {
    if (null_written_out(node, ctx))
        yaml::fail(node, "steps", records::invalid_type(yaml::describe(node, ctx), "a sequence"));
    yaml::read(node, ctx, "steps", spec.steps);
}

RunbookSpec read_document(const YAML::Node& root, const yaml::Context& ctx) {
    RunbookSpec spec;
    if (root.IsDefined() && !root.IsNull() && !root.IsMap())
        yaml::fail(root, "",
                   records::invalid_type(yaml::describe(root, ctx), "struct RunbookSpecYaml"));
    enum Field { kName, kDescription, kTargetOs, kVariables, kSteps, kOnFailure, kAutoSafe };
    static constexpr std::string_view kFields[] = {"name",  "description", "target_os", "variables",
                                                   "steps", "on_failure",  "auto_safe"};
    std::bitset<7> seen;
    if (root.IsMap()) {
        for (auto it = root.begin(); it != root.end(); ++it) {
            const YAML::Node key_node = it->first;
            const YAML::Node value = it->second;
            if (!key_node.IsScalar()) continue;
            const std::string key = key_node.Scalar();
            const auto found = std::find(std::begin(kFields), std::end(kFields), key);
            if (found == std::end(kFields)) continue;
            const auto field = static_cast<std::size_t>(found - std::begin(kFields));
            if (seen.test(field)) yaml::fail(key_node, "", records::duplicate_field(key));
            seen.set(field);
            switch (field) {
                case kName:
                    yaml::read(value, ctx, "name", spec.name);
                    break;
                case kDescription:
                    yaml::read(value, ctx, "description", spec.description);
                    break;
                case kTargetOs:
                    yaml::read(value, ctx, "target_os", spec.target_os);
                    break;
                case kVariables:
                    read_variables(value, ctx, spec);
                    break;
                case kSteps:
                    read_steps(value, ctx, spec);
                    break;
                case kOnFailure:
                    yaml::read(value, ctx, "on_failure", spec.on_failure);
                    break;
                case kAutoSafe:
                    yaml::read(value, ctx, "auto_safe", spec.auto_safe);
                    break;
                default:
                    break;
            }
        }
    }
    // An empty document stands for the whole text: its missing fields have no position.
    const YAML::Node at = root.IsMap() ? root : YAML::Node();
    if (!seen.test(kName)) yaml::fail(at, "", records::missing_field("name"));
    if (!seen.test(kSteps)) yaml::fail(at, "", records::missing_field("steps"));
    return spec;
}

}  // namespace

std::expected<RunbookSpec, ReadError> read_full(std::string_view text) {
    if (auto refused = check_document_rules(text)) return std::unexpected(std::move(*refused));
    try {
        ViewBuffer buffer(text);
        std::istream in(&buffer);
        const YAML::Node root = YAML::Load(in);
        return read_document(root, yaml::Context{text});
    } catch (records::ReadFailure& f) {
        const auto line = line_in(f.message);
        return std::unexpected(ReadError{std::move(f.message), line});
    } catch (const YAML::DeepRecursion& e) {
        return std::unexpected(
            ReadError{with_position(std::string(kTooDeep), e.mark), line_of(e.mark)});
    } catch (const YAML::ParserException& e) {
        return std::unexpected(ReadError{with_position(e.msg, e.mark), line_of(e.mark)});
    } catch (const YAML::Exception& e) {
        return std::unexpected(ReadError{e.what(), 1});
    }
}

// A clean document takes a fast reader (by steps, else whole); any other, and every refusal, the
// full one, whose texts and positions are the reader's.
std::expected<RunbookSpec, ReadError> parse_spec(std::string_view text) {
    if (auto spec = read_by_steps(text)) return std::move(*spec);
    if (auto spec = read_clean(text)) return std::move(*spec);
    return read_full(text);
}

Result<RunbookSpec> parse(std::string_view text) {
    auto spec = parse_spec(text);
    if (!spec) return std::unexpected(Error(std::move(spec.error().message)));
    return std::move(*spec);
}

bool uses_step_rules(std::string_view text) {
    auto spec = parse_spec(text);
    if (!spec) return false;
    return std::any_of(spec->steps.begin(), spec->steps.end(), [](const models::RunbookStep& s) {
        return s.id || s.when || s.timeout_seconds || s.continue_on_error;
    });
}

}  // namespace klv::runbook_runner
