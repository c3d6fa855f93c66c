#include "runbooks/placeholder_scan.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

namespace klv::runbooks {
namespace {

using shell_context::Frame;
using shell_context::Scan;

enum Kind : std::uint8_t {
    kGroup = 0,
    kNumericTest = 1,
    kVariableTest = 2,
    kSingleQuote = 3,
    kDollarQuote = 4,
    kDoubleQuote = 5,
    kBacktick = 6,
    kBracket = 7,
};

// Flags of a Group frame.
constexpr std::uint8_t kArrayAssignment = 1;
constexpr std::uint8_t kSubstitution = 2;  // opened by "$(": the word goes on after it closes
constexpr std::uint8_t kEvaluatedGroup = 4;

// Word flags.
constexpr std::uint16_t kWordStart = 1;
constexpr std::uint16_t kAfterDollar = 2;

constexpr std::uint8_t kUnset = 0xFF;

constexpr std::array<std::string_view, 8> kNumericOperators{"-eq", "-ne", "-lt", "-le",
                                                            "-gt", "-ge", "-v",  "-R"};

std::uint8_t byte_of(PlaceholderContext c) {
    return static_cast<std::uint8_t>(c);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string unquoted(std::string_view word) {
    std::string out;
    for (char c : word)
        if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
    return out;
}

// True when `word` (line continuations removed) is a shell name followed by one of the suffixes.
bool name_followed_by(std::string_view word, std::initializer_list<std::string_view> suffixes) {
    // Most words fail early; only name-like words are copied.
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (!is_name_char(c) && c != '\\' && c != '\n' && c != '\r' && i + 2 < word.size())
            return false;
    }
    const std::string w = shell_context::without_continuations(word);
    for (auto suffix : suffixes)
        if (w.size() > suffix.size() && w.ends_with(suffix) &&
            shell_context::is_name(std::string_view(w).substr(0, w.size() - suffix.size())))
            return true;
    return false;
}

struct Heredoc {
    std::optional<std::string> delimiter;  // none when it cannot be known
    bool strip_tabs = false;
};

class Pass {
  public:
    Pass(std::string_view text, std::span<const shell_context::Span> spans) {
        s_.text = text;
        s_.spans.assign(spans.begin(), spans.end());
        s_.kinds.assign(spans.size(), kUnset);
        s_.word_flags = kWordStart;
    }

    std::vector<PlaceholderContext> run() {
        while (!done_ && s_.pos < s_.text.size())
            step();
        std::vector<PlaceholderContext> out;
        out.reserve(s_.kinds.size());
        for (auto k : s_.kinds)
            out.push_back(k == kUnset ? PlaceholderContext::Quoted
                                      : static_cast<PlaceholderContext>(k));
        return out;
    }

  private:
    Scan s_;
    // Per open frame: the context the frames up to it decide for a placeholder (kUnset when none
    // does), and the nearest frame at or below it that is not a Bracket (kUnset when none), so
    // that neither question walks the stack.
    struct Facts {
        std::uint8_t decided;
        std::uint8_t base_kind;
    };
    std::vector<Facts> facts_;
    // The current line's balance of "(" over ")" and its minimum from each offset to the line's
    // end, for the arithmetic look-ahead.
    std::size_t line_begin_ = std::string_view::npos, line_stop_ = 0;
    std::vector<int> balance_, min_after_;
    std::size_t word_begin_ = 0;
    std::vector<Heredoc> pending_;
    bool done_ = false;
    // Look-ahead results kept for the rest of one command or test, so that a long run of "[" or
    // "[[" words is read once.
    std::size_t test_end_ = 0, test_last_flag_ = std::string_view::npos;
    std::size_t dtest_end_ = 0, dtest_last_op_ = std::string_view::npos;

    std::size_t n() const { return s_.text.size(); }
    char at(std::size_t i) const { return i < n() ? s_.text[i] : '\0'; }
    bool is(std::string_view t) const { return s_.text.substr(s_.pos).starts_with(t); }
    std::size_t next_start() const {
        return s_.next < s_.spans.size() ? s_.spans[s_.next].first : std::string_view::npos;
    }
    const Frame* top() const { return s_.stack.empty() ? nullptr : &s_.stack.back(); }
    bool top_is(std::uint8_t kind) const { return top() != nullptr && top()->kind == kind; }
    void set_word_start(bool on) {
        if (on)
            s_.word_flags |= kWordStart;
        else
            s_.word_flags &= ~kWordStart;
    }

    void take(PlaceholderContext c) { s_.take_placeholder(byte_of(c)); }

    // Classes every span that starts before `end` (extended over a span that straddles it) and
    // moves past them.
    void mark_until(std::size_t end, PlaceholderContext c) {
        while (s_.next < s_.spans.size() && s_.spans[s_.next].first < end) {
            end = std::max(end, s_.spans[s_.next].second);
            s_.kinds[s_.next++] = byte_of(c);
        }
        s_.pos = std::max(s_.pos, std::min(end, n()));
    }

    void ambiguous() {
        mark_until(std::string_view::npos, PlaceholderContext::AmbiguousQuoting);
        done_ = true;
    }

    void class_span() {
        PlaceholderContext c = PlaceholderContext::Bare;
        if (!facts_.empty() && facts_.back().decided != kUnset)
            c = static_cast<PlaceholderContext>(facts_.back().decided);
        else if (s_.word_flags & kAfterDollar)
            c = PlaceholderContext::AfterDollar;
        if (s_.word_flags & kWordStart) word_begin_ = s_.pos;
        take(c);
    }

    // A backslash that skips itself and the next byte; a span right after it is Quoted.
    void escape() {
        ++s_.pos;
        if (s_.pos >= n()) return;
        if (next_start() == s_.pos)
            take(PlaceholderContext::Quoted);
        else
            ++s_.pos;
    }

    void push(std::uint8_t kind, char open = 0, char close = 0, std::uint8_t flags = 0,
              std::uint16_t count = 0, std::size_t advance = 1) {
        Facts f{kUnset, kUnset};
        if (!facts_.empty()) f = facts_.back();
        // A frame pushed above decides first: the innermost deciding frame wins.
        if (kind == kGroup) {
            if (flags & kEvaluatedGroup) f.decided = byte_of(PlaceholderContext::Evaluated);
        } else if (kind == kSingleQuote || kind == kDollarQuote || kind == kDoubleQuote ||
                   kind == kBacktick) {
            f.decided = byte_of(PlaceholderContext::Quoted);
        } else {
            f.decided = byte_of(PlaceholderContext::Evaluated);
        }
        if (kind != kBracket) f.base_kind = kind;
        facts_.push_back(f);
        s_.push(Frame{kind, open, close, flags, count}, advance);
    }

    void pop() {
        s_.stack.pop_back();
        facts_.pop_back();
    }

    // Whether "((" at `start` closes with "))" before the end of its line.
    bool closes_on_line(std::size_t start) {
        if (line_begin_ == std::string_view::npos || start < line_begin_ || start >= line_stop_) {
            line_begin_ = start;
            while (line_begin_ > 0 && s_.text[line_begin_ - 1] != '\n')
                --line_begin_;
            line_stop_ = s_.line_end(start);
            const std::size_t len = line_stop_ - line_begin_;
            balance_.assign(len + 1, 0);
            for (std::size_t k = 0; k < len; ++k) {
                const char c = s_.text[line_begin_ + k];
                balance_[k + 1] = balance_[k] + (c == '(') - (c == ')');
            }
            min_after_.assign(len + 2, 0);
            min_after_[len + 1] = std::numeric_limits<int>::max();
            for (std::size_t k = len + 1; k-- > 0;)
                min_after_[k] = std::min(balance_[k], min_after_[k + 1]);
        }
        // With depth 2 after "((", the depth after offset j is 2 + balance(j+1) - balance(s+2).
        const std::size_t from = start - line_begin_ + 2;
        if (from + 1 >= balance_.size()) return false;
        return min_after_[from + 1] <= balance_[from] - 2;
    }

    // "((" or "$((" at pos: a Bracket up to "))" when it closes on this line, else two evaluated
    // groups.
    void arithmetic(bool substitution) {
        if (closes_on_line(s_.pos)) {
            push(kBracket, '(', ')', 0, 2, 2);
        } else {
            const std::uint8_t flags = kEvaluatedGroup | (substitution ? kSubstitution : 0);
            push(kGroup, 0, 0, flags);
            push(kGroup, 0, 0, flags);
        }
    }

    // "$(" (pos at the "("), in any frame that opens command substitutions.
    void substitution() {
        if (at(s_.pos + 1) == '(')
            arithmetic(true);
        else
            push(kGroup, 0, 0, kSubstitution);
    }

    void single_quote() {
        const char c = s_.text[s_.pos];
        if (c != '\'') {
            ++s_.pos;
            return;
        }
        std::size_t run = 0;
        while (run < s_.pos && s_.text[s_.pos - 1 - run] == '\\')
            ++run;
        if (run % 2 == 1) return ambiguous();
        pop();
        ++s_.pos;
    }

    void closing_on(char closer) {
        const char c = s_.text[s_.pos];
        if (c == '\\') return escape();
        if (c == closer) pop();
        ++s_.pos;
    }

    void double_quote(bool dollar) {
        switch (s_.text[s_.pos]) {
            case '"':
                pop();
                ++s_.pos;
                return;
            case '\\':
                return escape();
            default:
                if (expansion(dollar)) return;
        }
        ++s_.pos;
    }

    // What double quotes and brackets share: `$` marks the next character, a backquote opens a
    // command substitution, and after `$` the openers of "$(", "${" and "$[". True when the
    // character was taken (the position moved or a frame opened).
    bool expansion(bool dollar) {
        switch (s_.text[s_.pos]) {
            case '$':
                s_.word_flags |= kAfterDollar;
                ++s_.pos;
                return true;
            case '`':
                push(kBacktick);
                return true;
            case '(':
                if (!dollar) return false;
                substitution();
                return true;
            case '{':
                if (!dollar) return false;
                push(kBracket, '{', '}', 0, 1);
                return true;
            case '[':
                if (!dollar) return false;
                push(kBracket, '[', ']', 0, 1);
                return true;
            default:
                return false;
        }
    }

    void bracket(bool dollar) {
        const char c = s_.text[s_.pos];
        switch (c) {
            case '"':
                return push(kDoubleQuote);
            case '\'': {
                // A single quote inside a double-quoted ${...}: dash reads it as a literal.
                if (facts_.back().base_kind == kDoubleQuote) return ambiguous();
                return push(dollar ? kDollarQuote : kSingleQuote);
            }
            case '\\':
                return escape();
            default:
                if (expansion(dollar)) return;
        }
        Frame& f = s_.stack.back();
        if (c == f.open) {
            ++f.count;
        } else if (c == f.close && --f.count == 0) {
            pop();
        }
        ++s_.pos;
    }

    // For "[" or "test" at pos: whether the rest of the command holds a -v or -R argument, or
    // may hold one once filled in. "test" reads its operators after expansion, so a
    // placeholder's value can itself become "-v" and make the test evaluate the next word: a
    // placeholder word directly followed by another one counts as such an argument (the next
    // word's value would be evaluated, even quoted).
    bool variable_test_ahead() {
        if (s_.pos >= test_end_) {
            std::size_t end = s_.pos;
            while (end < n() &&
                   std::string_view("\n&;|").find(s_.text[end]) == std::string_view::npos)
                ++end;
            test_end_ = end;
            test_last_flag_ = std::string_view::npos;
            std::size_t i = s_.pos;
            std::size_t previous_filled = std::string_view::npos;  // the last word had "{{"
            while (i < end) {
                while (i < end && (s_.text[i] == ' ' || s_.text[i] == '\t'))
                    ++i;
                const std::size_t w = i;
                while (i < end && s_.text[i] != ' ' && s_.text[i] != '\t')
                    ++i;
                const auto raw = s_.text.substr(w, i - w);
                const auto word = unquoted(raw);
                if (word == "-v" || word == "-R") test_last_flag_ = w;
                const bool filled = raw.find("{{") != std::string_view::npos;
                if (filled && previous_filled != std::string_view::npos)
                    test_last_flag_ = previous_filled;
                previous_filled = filled ? w : std::string_view::npos;
            }
        }
        return test_last_flag_ != std::string_view::npos && test_last_flag_ >= s_.pos;
    }

    // For "[[" at pos: whether a word before the closing "]]" is a numeric or -v/-R operator.
    bool numeric_test_ahead() {
        if (s_.pos >= dtest_end_) {
            dtest_last_op_ = std::string_view::npos;
            std::size_t i = s_.pos + 2;
            dtest_end_ = n();
            while (i < n()) {
                while (i < n() && shell_context::ends_word(s_.text[i]))
                    ++i;
                const std::size_t w = i;
                while (i < n() && !shell_context::ends_word(s_.text[i]))
                    ++i;
                const auto word = unquoted(s_.text.substr(w, i - w));
                if (word == "]]") {
                    dtest_end_ = i;
                    break;
                }
                if (std::find(kNumericOperators.begin(), kNumericOperators.end(), word) !=
                    kNumericOperators.end())
                    dtest_last_op_ = w;
            }
        }
        return dtest_last_op_ != std::string_view::npos && dtest_last_op_ >= s_.pos;
    }

    // "<<" or "<<-" at pos: reads the delimiter word and adds a pending here-document.
    void heredoc() {
        Heredoc h;
        h.strip_tabs = is("<<-");
        s_.pos += h.strip_tabs ? 3 : 2;
        while (s_.pos < n() && (at(s_.pos) == ' ' || at(s_.pos) == '\t'))
            ++s_.pos;
        std::string delimiter;
        bool known = true;
        char quote = 0;
        while (s_.pos < n()) {
            if (next_start() == s_.pos) {
                known = false;
                take(quote != 0 ? PlaceholderContext::Quoted : PlaceholderContext::Unquotable);
                continue;
            }
            const char c = s_.text[s_.pos];
            if (quote == 0 && shell_context::ends_word(c)) break;
            if (c == '$' || c == '`') known = false;
            if (quote != 0 && c == quote) {
                quote = 0;
                ++s_.pos;
            } else if (quote == 0 && (c == '\'' || c == '"')) {
                quote = c;
                ++s_.pos;
            } else if (c == '\\' && quote != '\'') {
                if (s_.pos + 1 < n()) delimiter.push_back(s_.text[s_.pos + 1]);
                s_.pos += 2;
            } else {
                delimiter.push_back(c);
                ++s_.pos;
            }
        }
        s_.pos = std::min(s_.pos, n());
        if (delimiter.empty()) known = false;
        if (known) h.delimiter = std::move(delimiter);
        pending_.push_back(std::move(h));
    }

    // After a newline: the bodies of the pending here-documents, in order.
    void heredoc_bodies() {
        std::size_t p = s_.pos;
        for (const auto& h : pending_) {
            if (!h.delimiter) {
                p = n();
                break;
            }
            while (p < n()) {
                const std::size_t e = s_.line_end(p);
                auto line = s_.text.substr(p, e - p);
                p = e < n() ? e + 1 : n();
                if (h.strip_tabs)
                    while (line.starts_with('\t'))
                        line.remove_prefix(1);
                while (line.ends_with('\r'))
                    line.remove_suffix(1);
                if (line == *h.delimiter) break;
            }
        }
        pending_.clear();
        mark_until(p, PlaceholderContext::Unquotable);
    }

    // The command level: an empty stack, a Group, a NumericTest, or what a VariableTest leaves.
    void command(bool dollar) {
        const char c = s_.text[s_.pos];
        const bool at_start = (s_.word_flags & kWordStart) != 0;
        if (at_start) word_begin_ = s_.pos;
        if (c == '\\') {
            if (const auto k = s_.continuation()) {
                s_.pos += *k;  // the word and a "$" before it go on across the continuation
                if (dollar) s_.word_flags |= kAfterDollar;
                return;
            }
            set_word_start(false);
            return escape();
        }
        if (at_start) {
            if (top_is(kGroup)) {
                Frame& g = s_.stack.back();
                if (s_.word_at("case")) ++g.count;
                if (s_.word_at("esac") && g.count > 0) --g.count;
            }
            if (s_.stack.empty() || top_is(kGroup)) {
                const bool bracket_word = s_.word_at("[");
                if ((bracket_word || (s_.word_at("test") && s_.in_command_position())) &&
                    variable_test_ahead()) {
                    set_word_start(false);
                    return push(kVariableTest, 0, 0, 0, 0, bracket_word ? 1 : 4);
                }
            }
            if (c == '#') return mark_until(s_.line_end(s_.pos), PlaceholderContext::Unquotable);
            if (top_is(kNumericTest) && is("]]")) {
                pop();
                s_.pos += 2;
                set_word_start(false);
                return;
            }
        }
        switch (c) {
            case '"':
                set_word_start(false);
                return push(kDoubleQuote);
            case '\'':
                set_word_start(false);
                return push(dollar ? kDollarQuote : kSingleQuote);
            case '`':
                set_word_start(false);
                return push(kBacktick);
            case '$':
                set_word_start(false);
                s_.word_flags |= kAfterDollar;
                ++s_.pos;
                return;
            case '(': {
                const auto word = s_.text.substr(word_begin_, s_.pos - word_begin_);
                if (at(s_.pos + 1) == '(')
                    arithmetic(dollar);
                else if (dollar)
                    push(kGroup, 0, 0, kSubstitution);
                else
                    push(kGroup, 0, 0,
                         !at_start && name_followed_by(word, {"=", "+="}) ? kArrayAssignment : 0);
                set_word_start(true);
                return;
            }
            case ')':
                if (top_is(kGroup) && top()->count == 0) {
                    const bool goes_on = (top()->flags & kSubstitution) != 0;
                    pop();
                    ++s_.pos;
                    set_word_start(!goes_on);
                    return;
                }
                ++s_.pos;
                set_word_start(true);
                return;
            case '{':
                set_word_start(false);
                if (dollar) return push(kBracket, '{', '}', 0, 1);
                ++s_.pos;
                return;
            case '[': {
                set_word_start(false);
                const auto word = s_.text.substr(word_begin_, s_.pos - word_begin_);
                if (dollar || (!at_start && name_followed_by(word, {""})))
                    return push(kBracket, '[', ']', 0, 1);
                if (at_start && at(s_.pos + 1) == '[') {
                    if (numeric_test_ahead()) return push(kNumericTest, 0, 0, 0, 0, 2);
                    s_.pos += 2;
                    return;
                }
                if (at_start && s_.pos + 1 < n() && !shell_context::ends_word(at(s_.pos + 1)) &&
                    ((top_is(kGroup) && (top()->flags & kArrayAssignment)) ||
                     s_.in_command_position()))
                    return push(kBracket, '[', ']', 0, 1);
                ++s_.pos;
                return;
            }
            case '<':
                if (is("<<<")) {
                    s_.pos += 3;
                } else if (is("<<")) {
                    heredoc();
                } else {
                    ++s_.pos;
                }
                set_word_start(true);
                return;
            case '\n':
                ++s_.pos;
                set_word_start(true);
                if (!pending_.empty()) heredoc_bodies();
                return;
            default:
                ++s_.pos;
                set_word_start(shell_context::ends_word(c));
                return;
        }
    }

    void step() {
        const std::size_t span = next_start();
        if (span == s_.pos) return class_span();
        if (span < s_.pos) return take(PlaceholderContext::Quoted);  // passed over: refuse it
        const bool dollar = (s_.word_flags & kAfterDollar) != 0;
        s_.word_flags &= ~kAfterDollar;
        const Frame* f = top();
        if (f == nullptr) return command(dollar);
        switch (f->kind) {
            case kSingleQuote:
                return single_quote();
            case kDollarQuote:
                return closing_on('\'');
            case kBacktick:
                return closing_on('`');
            case kDoubleQuote:
                return double_quote(dollar);
            case kBracket:
                return bracket(dollar);
            case kVariableTest:
                if (std::string_view("\n&);|").find(s_.text[s_.pos]) != std::string_view::npos)
                    pop();
                return command(dollar);
            default:
                return command(dollar);
        }
    }
};

}  // namespace

std::vector<PlaceholderContext> placeholder_contexts(std::string_view templ,
                                                     std::span<const shell_context::Span> spans) {
    return Pass(templ, spans).run();
}

}  // namespace klv::runbooks
