#include "runbooks/conditions.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "runbooks/text_memo.hpp"

namespace klv::runbook_conditions {
namespace {

using Node = Expr::Node;

// The names the nodes below `root` hold for which `wanted` is true, once each, in byte order.
template <class Wanted>
std::vector<std::string> names_below(const Expr* root, Wanted wanted) {
    std::vector<std::string_view> found;
    std::vector<const Expr*> open;
    if (root) open.push_back(root);
    while (!open.empty()) {
        const Expr* e = open.back();
        open.pop_back();
        if (wanted(e->node)) found.push_back(e->name);
        if (e->right) open.push_back(e->right);
        if (e->left) open.push_back(e->left);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return {found.begin(), found.end()};
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_word_char(char c) {
    return is_letter(c) || is_digit(c);
}

// A character as a quoted character literal, the way messages show one.
std::string char_literal(char32_t c) {
    switch (c) {
        case '\n':
            return "'\\n'";
        case '\r':
            return "'\\r'";
        case '\t':
            return "'\\t'";
        case '\0':
            return "'\\0'";
        case '\'':
            return "'\\''";
        case '\\':
            return "'\\\\'";
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fmt::format("'\\u{{{:x}}}'", std::uint32_t{c});
    std::string out = "'";
    utf8::append(out, c);
    out.push_back('\'');
    return out;
}

class Tokenizer {
  public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    std::expected<std::vector<Token>, std::string> run() {
        std::vector<Token> tokens;
        tokens.reserve(text_.size() / 3 + 4);
        while (at_ < text_.size()) {
            const char c = text_[at_];
            const std::size_t position = count_ + 1;
            if (c == ' ' || c == '\t') {
                step();
                continue;
            }
            const bool after_dot = !tokens.empty() && tokens.back().kind == TokenKind::Dot;
            if (is_letter(c) || (is_digit(c) && after_dot)) {
                Token t{TokenKind::Word, position};
                while (at_ < text_.size() && is_word_char(text_[at_])) {
                    t.text.push_back(text_[at_]);
                    step();
                }
                tokens.push_back(std::move(t));
            } else if (c == '"') {
                auto literal = text_literal(position);
                if (!literal) return std::unexpected(std::move(literal.error()));
                tokens.push_back(std::move(*literal));
            } else if (c == '(' || c == ')' || c == '.') {
                tokens.push_back({c == '('   ? TokenKind::Open
                                  : c == ')' ? TokenKind::Close
                                             : TokenKind::Dot,
                                  position});
                step();
            } else if (c == '<' || c == '>') {
                const bool eq = next_is('=');
                Token t{TokenKind::Op, position};
                t.op = c == '<' ? (eq ? Operator::Le : Operator::Lt)
                                : (eq ? Operator::Ge : Operator::Gt);
                tokens.push_back(std::move(t));
                step();
                if (eq) step();
            } else if (c == '=' || c == '!') {
                if (!next_is('='))
                    return std::unexpected(
                        c == '='
                            ? fmt::format("compare with == instead of = (character {})", position)
                            : fmt::format("use not instead of ! (character {})", position));
                Token t{TokenKind::Op, position};
                t.op = c == '=' ? Operator::Eq : Operator::Ne;
                tokens.push_back(std::move(t));
                step();
                step();
            } else if (c == '&' || c == '|') {
                return std::unexpected(
                    fmt::format("use and / or instead of {} (character {})", c, position));
            } else if (is_digit(c) || c == '-') {
                auto n = number_token(position);
                if (!n) return std::unexpected(std::move(n.error()));
                tokens.push_back(std::move(*n));
            } else {
                std::size_t length = 1;
                const char32_t u = utf8::decode_at(text_, at_, length);
                return std::unexpected(fmt::format("unexpected character {} at character {}",
                                                   char_literal(u), position));
            }
        }
        end_ = count_ + 1;
        return tokens;
    }

    std::size_t end_position() const { return end_; }

  private:
    bool next_is(char c) const { return at_ + 1 < text_.size() && text_[at_ + 1] == c; }

    // Moves past one character.
    char32_t step() {
        const auto byte = static_cast<unsigned char>(text_[at_]);
        if (byte < 0x80) {
            ++at_;
            ++count_;
            return byte;
        }
        std::size_t length = 1;
        const char32_t c = utf8::decode_at(text_, at_, length);
        at_ += std::max<std::size_t>(length, 1);
        ++count_;
        return c;
    }

    std::expected<Token, std::string> text_literal(std::size_t position) {
        Token t{TokenKind::Text, position};
        step();
        while (true) {
            if (at_ >= text_.size())
                return std::unexpected(
                    fmt::format("the text starting at character {} has no closing \"", position));
            const char c = text_[at_];
            if (c == '"') {
                step();
                return t;
            }
            if (c == '\\') {
                if (at_ + 1 >= text_.size() || (text_[at_ + 1] != '\\' && text_[at_ + 1] != '"'))
                    return std::unexpected(fmt::format(
                        "the text starting at character {} uses an escape other than \\\" or \\\\",
                        position));
                t.text.push_back(text_[at_ + 1]);
                step();
                step();
                continue;
            }
            const std::size_t from = at_;
            const char32_t u = step();
            if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
                return std::unexpected(fmt::format(
                    "the text starting at character {} contains a line break or another control "
                    "character",
                    position));
            t.text.append(text_.substr(from, at_ - from));
        }
    }

    std::expected<Token, std::string> number_token(std::size_t position) {
        std::string digits;
        const bool negative = text_[at_] == '-';
        if (negative) step();
        while (at_ < text_.size() && is_digit(text_[at_])) {
            digits.push_back(text_[at_]);
            step();
        }
        if (digits.empty())
            return std::unexpected(
                fmt::format("expected a number after - at character {}", position));
        if (digits.size() > 1 && digits[0] == '0')
            return std::unexpected(
                fmt::format("the number at character {} must not start with 0", position));
        const std::string written = negative ? "-" + digits : digits;
        Token t{TokenKind::Number, position};
        auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), t.number);
        if (ec != std::errc() || end != written.data() + written.size())
            return std::unexpected(
                fmt::format("the number at character {} is too large", position));
        return t;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t count_ = 0;
    std::size_t end_ = 1;
};

struct Typed {
    Expr* expr;
    Kind kind;
};

using Parsed = std::expected<Typed, std::string>;

bool is_word(const Token* t, std::string_view word) {
    return t && t->kind == TokenKind::Word && t->text == word;
}

bool comparable(Operator op, Kind l, Kind r) {
    switch (op) {
        case Operator::Eq:
        case Operator::Ne:
            if (l == Kind::List || r == Kind::List) return false;
            return l == Kind::Variable || r == Kind::Variable || l == r;
        case Operator::Lt:
        case Operator::Le:
        case Operator::Gt:
        case Operator::Ge:
            return (l == Kind::Number || l == Kind::Variable) &&
                   (r == Kind::Number || r == Kind::Variable);
        case Operator::Contains:
            return (l == Kind::Text || l == Kind::Variable || l == Kind::List) &&
                   (r == Kind::Text || r == Kind::Variable);
    }
    return false;
}

std::string_view compare_hint(Operator op) {
    switch (op) {
        case Operator::Eq:
        case Operator::Ne:
            return "";
        case Operator::Contains:
            return "; it looks for text in text or in target.tags";
        default:
            return "; it compares numbers";
    }
}

class Parser {
  public:
    Parser(std::vector<Token> tokens, std::size_t end) : tokens_(std::move(tokens)), end_(end) {
        // Every node takes at least one token of its own, so the block never grows and the
        // nodes' addresses stay put.
        result_.nodes.reserve(tokens_.size());
    }

    std::expected<Condition, std::string> run() {
        auto top = condition();
        if (!top) return std::unexpected(std::move(top.error()));
        if (const Token* left = peek())
            return std::unexpected(
                fmt::format("unexpected {} at character {}; join conditions with "
                            "and / or",
                            describe(*left), left->position));
        if (top->kind != Kind::Bool)
            return std::unexpected(fmt::format(
                "a condition must be true or false, not {}; compare it with a value, such as "
                "steps.check.exit_code == 0 or vars.mode == \"safe\"",
                kind_name(top->kind)));
        result_.root = top->expr;
        result_.vars = names_below(result_.root, [](Node n) { return n == Node::Var; });
        result_.ids = names_below(result_.root, [](Node n) {
            return n == Node::ExitCode || n == Node::Status || n == Node::StdoutContains;
        });
        return std::move(result_);
    }

  private:
    Expr* make(Node node) {
        Expr& e = result_.nodes.emplace_back();
        e.node = node;
        return &e;
    }

    const Token* peek() const { return at_ < tokens_.size() ? &tokens_[at_] : nullptr; }
    const Token* take() { return at_ < tokens_.size() ? &tokens_[at_++] : nullptr; }

    std::optional<std::string> deeper() {
        if (++depth_ > kMaxNesting)
            return fmt::format("the condition nests not and parentheses more than {} deep",
                               kMaxNesting);
        return std::nullopt;
    }

    static std::optional<std::string> needs_truth(std::string_view word, std::size_t position,
                                                  Kind kind) {
        if (kind == Kind::Bool) return std::nullopt;
        return fmt::format("{} (character {}) needs conditions that are true or false, not {}",
                           word, position, kind_name(kind));
    }

    Parsed binary(std::string_view word, Node node, Parsed (Parser::*operand)()) {
        auto left = (this->*operand)();
        if (!left) return left;
        while (is_word(peek(), word)) {
            const std::size_t position = take()->position;
            auto right = (this->*operand)();
            if (!right) return right;
            if (auto bad = needs_truth(word, position, left->kind)) return std::unexpected(*bad);
            if (auto bad = needs_truth(word, position, right->kind)) return std::unexpected(*bad);
            auto e = make(node);
            e->left = left->expr;
            e->right = right->expr;
            left = Typed{e, Kind::Bool};
        }
        return left;
    }

    Parsed condition() { return binary("or", Node::Or, &Parser::and_term); }
    Parsed and_term() { return binary("and", Node::And, &Parser::unary); }

    Parsed unary() {
        if (is_word(peek(), "not")) {
            const std::size_t position = take()->position;
            if (auto deep = deeper()) return std::unexpected(*deep);
            auto inner = unary();
            --depth_;
            if (!inner) return inner;
            if (auto bad = needs_truth("not", position, inner->kind)) return std::unexpected(*bad);
            auto e = make(Node::Not);
            e->left = inner->expr;
            return Typed{e, Kind::Bool};
        }
        auto left = operand();
        if (!left) return left;
        const Token* t = peek();
        const bool is_op = t && (t->kind == TokenKind::Op || is_word(t, "contains"));
        if (!is_op) return left;
        const Operator op = t->kind == TokenKind::Op ? t->op : Operator::Contains;
        const std::size_t position = take()->position;
        auto right = operand();
        if (!right) return right;
        if (!comparable(op, left->kind, right->kind))
            return std::unexpected(fmt::format("{} (character {}) cannot compare {} with {}{}",
                                               operator_text(op), position, kind_name(left->kind),
                                               kind_name(right->kind), compare_hint(op)));
        auto e = make(Node::Compare);
        e->op = op;
        e->left = left->expr;
        e->right = right->expr;
        return Typed{e, Kind::Bool};
    }

    // The next token must be of `kind` (shown as `wanted`), after what `after` names.
    std::expected<const Token*, std::string> expect(TokenKind kind, std::string_view wanted,
                                                    std::string_view after) {
        const Token* t = peek();
        if (!t)
            return std::unexpected(
                fmt::format("the condition ends where {} should follow {}", wanted, after));
        if (t->kind != kind)
            return std::unexpected(fmt::format("expected {} after {} at character {}, found {}",
                                               wanted, after, t->position, describe(*t)));
        return take();
    }

    Parsed operand() {
        const Token* t = peek();
        if (!t) return std::unexpected(std::string("the condition ends where a value is expected"));
        switch (t->kind) {
            case TokenKind::Number: {
                take();
                auto e = make(Node::Literal);
                e->literal.data = t->number;
                return Typed{e, Kind::Number};
            }
            case TokenKind::Text: {
                take();
                auto e = make(Node::Literal);
                e->literal.data = t->text;
                return Typed{e, Kind::Text};
            }
            case TokenKind::Open: {
                take();
                if (auto deep = deeper()) return std::unexpected(*deep);
                auto inner = condition();
                if (!inner) return inner;
                if (auto close = expect(TokenKind::Close, ")", "the parenthesised condition");
                    !close)
                    return std::unexpected(std::move(close.error()));
                --depth_;
                return inner;
            }
            case TokenKind::Dot:
            case TokenKind::Close:
            case TokenKind::Op:
                return std::unexpected(fmt::format("expected a value at character {}, found {}",
                                                   t->position, describe(*t)));
            case TokenKind::Word:
                break;
        }
        const std::string& word = t->text;
        if (word == "true" || word == "false") {
            take();
            auto e = make(Node::Literal);
            e->literal.data = word == "true";
            return Typed{e, Kind::Bool};
        }
        if (word == "and" || word == "or" || word == "not" || word == "contains")
            return std::unexpected(
                fmt::format("expected a value before {} at character {}", word, t->position));
        if (word == "vars") return variable();
        if (word == "target") return target();
        if (word == "steps") return step();
        return std::unexpected(fmt::format(
            "unknown name {} at character {}; use steps.<id>, vars.<name>, target.tags, true or "
            "false",
            word, t->position));
    }

    Parsed variable() {
        take();
        if (auto dot = expect(TokenKind::Dot, ".", "vars"); !dot)
            return std::unexpected(std::move(dot.error()));
        auto name = expect(TokenKind::Word, "a variable name", "vars.");
        if (!name) return std::unexpected(std::move(name.error()));
        auto e = make(Node::Var);
        e->name = (*name)->text;
        return Typed{e, Kind::Variable};
    }

    Parsed target() {
        take();
        if (auto dot = expect(TokenKind::Dot, ".", "target"); !dot)
            return std::unexpected(std::move(dot.error()));
        auto field = expect(TokenKind::Word, "tags", "target.");
        if (!field) return std::unexpected(std::move(field.error()));
        if ((*field)->text != "tags")
            return std::unexpected(
                fmt::format("target.{} is unknown; use target.tags", (*field)->text));
        return Typed{make(Node::TargetTags), Kind::List};
    }

    Parsed step() {
        take();
        if (auto dot = expect(TokenKind::Dot, ".", "steps"); !dot)
            return std::unexpected(std::move(dot.error()));
        auto id_token = expect(TokenKind::Word, "a step id", "steps.");
        if (!id_token) return std::unexpected(std::move(id_token.error()));
        const std::string id = (*id_token)->text;
        if (!valid_step_id(id))
            return std::unexpected(
                fmt::format("steps.{}: a step id starts with a letter or _", id));
        if (auto dot = expect(TokenKind::Dot, ".", fmt::format("steps.{}", id)); !dot)
            return std::unexpected(std::move(dot.error()));
        auto field = expect(TokenKind::Word, "exit_code, status or stdout_contains",
                            fmt::format("steps.{}.", id));
        if (!field) return std::unexpected(std::move(field.error()));
        const std::string& name = (*field)->text;
        if (name == "exit_code" || name == "status") {
            auto e = make(name == "exit_code" ? Node::ExitCode : Node::Status);
            e->name = id;
            return Typed{e, name == "exit_code" ? Kind::Number : Kind::Text};
        }
        if (name != "stdout_contains")
            return std::unexpected(fmt::format(
                "steps.{}.{} is unknown; use exit_code, status or stdout_contains(\"...\")", id,
                name));
        const std::string label = fmt::format("steps.{}.stdout_contains", id);
        if (auto open = expect(TokenKind::Open, "(", label); !open)
            return std::unexpected(std::move(open.error()));
        const Token* literal = peek();
        if (!literal || literal->kind != TokenKind::Text)
            return std::unexpected(fmt::format("{} takes one quoted text (character {})", label,
                                               literal ? literal->position : end_));
        take();
        if (auto close = expect(TokenKind::Close, ")", label + "(\"...\""); !close)
            return std::unexpected(std::move(close.error()));
        auto e = make(Node::StdoutContains);
        e->name = id;
        e->text = literal->text;
        return Typed{e, Kind::Bool};
    }

    std::vector<Token> tokens_;
    Condition result_;
    std::size_t end_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
};

// The text without the Unicode white space around it.
std::string_view trim_white_space(std::string_view s) {
    std::size_t first = 0;
    while (first < s.size()) {
        std::size_t length = 1;
        if (!utf8::is_white_space(utf8::decode_at(s, first, length))) break;
        first += std::max<std::size_t>(length, 1);
    }
    std::size_t last = s.size();
    while (last > first) {
        std::size_t start = last - 1;
        while (start > first && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t length = 1;
        const char32_t c = utf8::decode_at(s, start, length);
        if (start + length != last || !utf8::is_white_space(c)) break;
        last = start;
    }
    return s.substr(first, last - first);
}

}  // namespace

std::string_view operator_text(Operator op) {
    static constexpr std::string_view kTexts[] = {"==", "!=", "<", "<=", ">", ">=", "contains"};
    return kTexts[static_cast<std::size_t>(op)];
}

std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::Word:
            return token.text;
        case TokenKind::Text:
            return "text";
        case TokenKind::Number:
            return fmt::format("{}", token.number);
        case TokenKind::Dot:
            return ".";
        case TokenKind::Open:
            return "(";
        case TokenKind::Close:
            return ")";
        case TokenKind::Op:
            return std::string(operator_text(token.op));
    }
    return {};
}

std::string_view kind_name(Kind kind) {
    static constexpr std::string_view kNames[] = {"true or false", "a number", "text", "a variable",
                                                  "a list"};
    return kNames[static_cast<std::size_t>(kind)];
}

std::string Value::text() const {
    struct Visit {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const std::vector<std::string>& l) const {
            return fmt::format("{}", fmt::join(l, ","));
        }
    };
    return std::visit(Visit{}, data);
}

std::expected<const models::StepResult*, std::string> Facts::result(const std::string& id) const {
    if (!results) return nullptr;
    const auto it = results->find(id);
    if (it == results->end())
        return std::unexpected(fmt::format("steps.{} has no result in this run", id));
    return it->second;
}

std::expected<std::int64_t, std::string> number(const Expr& node, const Value& value, Operator op) {
    if (const auto* n = std::get_if<std::int64_t>(&value.data)) return *n;
    if (node.node == Node::Var) {
        if (const auto* s = std::get_if<std::string>(&value.data)) {
            std::string_view t = trim_white_space(*s);
            // from_chars takes a "-" but no "+"; a "+" may stand only before the digits.
            if (!t.empty() && t.front() == '+' && t.size() > 1 && t[1] != '-') t.remove_prefix(1);
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return n;
        }
        return std::unexpected(fmt::format("vars.{} must be a whole number to compare it with {}",
                                           node.name, operator_text(op)));
    }
    return std::unexpected(fmt::format("{} compares numbers", operator_text(op)));
}

Outcome Expr::eval(const Facts& facts) const {
    auto step_result = [&]() { return facts.result(name); };
    switch (node) {
        case Node::Literal:
            return literal;
        case Node::ExitCode:
        case Node::Status:
        case Node::StdoutContains: {
            auto r = step_result();
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) return std::nullopt;
            const models::StepResult& result = **r;
            if (node == Node::ExitCode) return Value{std::int64_t{result.exit_code}};
            if (node == Node::Status) return Value{result.status};
            return Value{result.stdout_text.find(text) != std::string::npos};
        }
        case Node::Var: {
            if (!facts.variables) return std::nullopt;
            const auto it = facts.variables->find(name);
            if (it == facts.variables->end() || it->second.empty()) return std::nullopt;
            return Value{it->second};
        }
        case Node::TargetTags:
            if (!facts.tags) return std::nullopt;
            return Value{*facts.tags};
        case Node::Not: {
            auto t = left->truth(facts);
            if (!t) return std::unexpected(std::move(t.error()));
            if (!*t) return std::nullopt;
            return Value{!**t};
        }
        case Node::And:
        case Node::Or: {
            const bool decisive = node == Node::Or;  // the left value that decides alone
            auto l = left->truth(facts);
            if (!l) return std::unexpected(std::move(l.error()));
            if (*l && **l == decisive) return Value{decisive};
            auto r = right->truth(facts);
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) return std::nullopt;
            if (**r == decisive) return Value{decisive};
            if (!*l) return std::nullopt;
            return Value{!decisive};
        }
        case Node::Compare: {
            auto l = left->eval(facts);
            if (!l) return l;
            auto r = right->eval(facts);
            if (!r) return r;
            if (op == Operator::Lt || op == Operator::Le || op == Operator::Gt ||
                op == Operator::Ge) {
                std::int64_t a = 0, b = 0;
                if (*l) {
                    auto n = number(*left, **l, op);
                    if (!n) return std::unexpected(std::move(n.error()));
                    a = *n;
                }
                if (*r) {
                    auto n = number(*right, **r, op);
                    if (!n) return std::unexpected(std::move(n.error()));
                    b = *n;
                }
                if (!*l || !*r) return std::nullopt;
                switch (op) {
                    case Operator::Lt:
                        return Value{a < b};
                    case Operator::Le:
                        return Value{a <= b};
                    case Operator::Gt:
                        return Value{a > b};
                    default:
                        return Value{a >= b};
                }
            }
            if (!*l || !*r) return std::nullopt;
            const std::string wanted = (*r)->text();
            if (op == Operator::Contains) {
                if (const auto* list = std::get_if<std::vector<std::string>>(&(*l)->data))
                    return Value{std::find(list->begin(), list->end(), wanted) != list->end()};
                return Value{(*l)->text().find(wanted) != std::string::npos};
            }
            const bool equal = (*l)->text() == wanted;
            return Value{op == Operator::Eq ? equal : !equal};
        }
    }
    return std::nullopt;
}

Truth Expr::truth(const Facts& facts) const {
    auto v = eval(facts);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&(*v)->data)) return *b;
    return std::unexpected(std::string("a condition must be true or false"));
}

void Expr::visit(const std::function<void(const Expr&)>& f) const {
    f(*this);
    if (left) left->visit(f);
    if (right) right->visit(f);
}

std::vector<std::string> Condition::var_names() const {
    return vars;
}

std::vector<std::string> Condition::step_ids() const {
    return ids;
}

bool Condition::reads_tags() const {
    bool found = false;
    collect([&](const Expr& e) { found = found || e.node == Node::TargetTags; });
    return found;
}

std::expected<Condition, std::string> parse(std::string_view text) {
    const bool valid = utf8::is_valid(text);
    std::size_t length = 0;
    if (valid) {
        // Every character of valid text has exactly one byte that is not a continuation byte.
        for (char c : text)
            length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    } else {
        for (std::size_t i = 0; i < text.size() && length <= kMaxLength; ++length) {
            std::size_t n = 1;
            utf8::decode_at(text, i, n);
            i += std::max<std::size_t>(n, 1);
        }
    }
    if (length > kMaxLength)
        return std::unexpected(fmt::format("a condition is limited to {} characters", kMaxLength));
    const auto visible = text.find_first_not_of(" \t\n\r\f\v");
    const bool ascii_visible =
        visible != std::string_view::npos && static_cast<unsigned char>(text[visible]) < 0x80;
    if (!ascii_visible && valid && utf8::is_blank(text))
        return std::unexpected(std::string("the condition is empty"));
    Tokenizer tokenizer(text);
    auto tokens = tokenizer.run();
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return Parser(std::move(*tokens), tokenizer.end_position()).run();
}

bool valid_step_id(std::string_view id) {
    return !id.empty() && is_letter(id.front()) && std::all_of(id.begin(), id.end(), is_word_char);
}

std::expected<bool, std::string> step_runs(std::string_view when,
                                           std::span<const std::optional<std::string>> step_ids,
                                           std::span<const models::StepResult> results,
                                           const RunFacts& facts) {
    auto condition = parse(when);
    if (!condition) return std::unexpected(std::move(condition.error()));
    std::map<std::string, const models::StepResult*> table;
    for (std::size_t i = 0; i < std::min(step_ids.size(), results.size()); ++i)
        if (step_ids[i]) table[*step_ids[i]] = &results[i];
    const Facts f{&facts.variables, &facts.tags, &table};
    auto t = condition->root->truth(f);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t)
        return std::unexpected(std::string("the condition reads a variable that has no value"));
    return **t;
}

std::shared_ptr<const std::expected<Condition, std::string>> parse_remembered(
    std::string_view text) {
    using Parsed = std::expected<Condition, std::string>;
    // A parsed condition holds about one node per token, so the bound on the texts is small:
    // an 800-step runbook's conditions take a few dozen KiB of it.
    static runbooks::TextMemo<std::shared_ptr<const Parsed>> parsed(4096, std::size_t{1} << 20);
    return parsed.get(text,
                      [](std::string_view t) { return std::make_shared<const Parsed>(parse(t)); });
}

}  // namespace klv::runbook_conditions
