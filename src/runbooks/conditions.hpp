#pragma once
// The step condition language: a one-line expression over earlier steps' results
// (steps.<id>.exit_code, .status, .stdout_contains("...")), runbook variables (vars.<name>) and
// the target's tags (target.tags), joined with and, or, not and brackets. A tokenizer, a
// recursive-descent parser with static type checks and a nesting limit, and an evaluator with a
// third outcome, "no value", beside true and false. Every failure is a message for the runbook's
// author; positions count Unicode characters from 1.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/step_result.hpp"

namespace klv::runbook_conditions {

inline constexpr std::size_t kMaxLength = 1024;
inline constexpr std::size_t kMaxNesting = 32;

enum class TokenKind : std::uint8_t { Word, Text, Number, Dot, Open, Close, Op };
enum class Operator : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Contains };

struct Token {
    TokenKind kind = TokenKind::Word;
    std::size_t position = 0;  // of its first character, from 1
    std::string text;          // a word's text or a literal's unescaped text
    std::int64_t number = 0;
    Operator op = Operator::Eq;
};

// "==", "!=", "<", "<=", ">", ">=", "contains".
std::string_view operator_text(Operator op);
// What messages show for a token: a word itself, "text" for a literal, a number's value, the
// punctuation or the operator.
std::string describe(const Token& token);

// Static kinds, in the order of their names.
enum class Kind : std::uint8_t { Bool, Number, Text, Variable, List };
std::string_view kind_name(Kind kind);

struct Value {
    std::variant<bool, std::int64_t, std::string, std::vector<std::string>> data;
    // "true"/"false", the decimal number, the text, or the list joined with ",".
    std::string text() const;
};

// An evaluation's outcome: a value, no value, or a message.
using Outcome = std::expected<std::optional<Value>, std::string>;
using Truth = std::expected<std::optional<bool>, std::string>;

// What one evaluation reads; each part may be absent (a preview has no results and no target).
struct Facts {
    const std::map<std::string, std::string>* variables = nullptr;
    const std::vector<std::string>* tags = nullptr;
    const std::map<std::string, const models::StepResult*>* results = nullptr;

    // The step's result; nothing without a result table; a message when the table lacks the id.
    std::expected<const models::StepResult*, std::string> result(const std::string& id) const;
};

struct Expr {
    enum class Node : std::uint8_t {
        Literal,
        ExitCode,
        Status,
        StdoutContains,
        Var,
        TargetTags,
        Not,
        And,
        Or,
        Compare
    };
    Node node = Node::Literal;
    Value literal;     // Literal
    std::string name;  // the step id or the variable name
    std::string text;  // the StdoutContains literal
    Operator op = Operator::Eq;
    const Expr* left = nullptr;  // also the child of Not
    const Expr* right = nullptr;

    Outcome eval(const Facts& facts) const;
    Truth truth(const Facts& facts) const;
    // Hands this node and every node below it (left before right) to `f`.
    void visit(const std::function<void(const Expr&)>& f) const;
};

// A parsed condition owns its nodes in one block (a condition has fewer nodes than tokens), so a
// long condition costs one allocation rather than one per node. Movable, not copyable.
struct Condition {
    std::vector<Expr> nodes;
    const Expr* root = nullptr;
    // Worked out once by parse, for var_names and step_ids: each preview asks every step's
    // condition for both, more than once.
    std::vector<std::string> vars;
    std::vector<std::string> ids;

    Condition() = default;
    Condition(Condition&&) = default;
    Condition& operator=(Condition&&) = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void collect(const std::function<void(const Expr&)>& f) const { root->visit(f); }
    std::vector<std::string> var_names() const;  // once each, byte order
    std::vector<std::string> step_ids() const;   // once each, byte order
    bool reads_tags() const;
};

std::expected<Condition, std::string> parse(std::string_view text);
// parse's answer for the text, shared with every earlier caller that gave the same bytes
// (runbooks/text_memo.hpp): each preview reads every step's condition, most of them unchanged.
std::shared_ptr<const std::expected<Condition, std::string>> parse_remembered(
    std::string_view text);

// Non-empty, an ASCII letter or "_" first, then ASCII letters, digits and "_".
bool valid_step_id(std::string_view id);

// A number for an ordering: a Number as it is, a variable's text trimmed and read as a signed
// 64-bit decimal.
std::expected<std::int64_t, std::string> number(const Expr& node, const Value& value, Operator op);

// What a run knows of its target: the server's tags and the variable values.
struct RunFacts {
    std::vector<std::string> tags;
    std::map<std::string, std::string> variables;
};

// Whether the step whose condition is `when` runs, given the ids of the steps before it and the
// results recorded so far (both in runbook order).
std::expected<bool, std::string> step_runs(std::string_view when,
                                           std::span<const std::optional<std::string>> step_ids,
                                           std::span<const models::StepResult> results,
                                           const RunFacts& facts);

}  // namespace klv::runbook_conditions
