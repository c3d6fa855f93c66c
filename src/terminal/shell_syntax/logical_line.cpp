#include "terminal/shell_syntax/logical_line.hpp"

#include <algorithm>
#include <array>

namespace klv::shell_syntax {
namespace {

// Command substitutions nested deeper than this are still skipped, but not read for commands.
constexpr int kMaxDepth = 32;

bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}
bool blank(char c) {
    return c == ' ' || c == '\t';
}
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Reader {
  public:
    Reader(std::string_view text, LogicalLine& out, int depth)
        : t_(text), out_(out), depth_(depth) {}

    void run() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '\\') {
                if (i_ + 1 >= t_.size()) {  // the shell waits for the next line
                    incomplete();
                    ++i_;
                    break;
                }
                if (t_[i_ + 1] == '\n') {
                    i_ += 2;
                    continue;
                }
                start_word();
                word_.raw += t_.substr(i_, 2);
                lit_ += t_[i_ + 1];
                unquoted_ += t_[i_ + 1];
                quoted_ = true;
                take(2);
                continue;
            }
            if (c == '\'' || c == '"' || c == '`' || c == '$') {
                start_word();
                if (!quoted_or_expansion()) break;
                continue;
            }
            if (c == '\n') {
                finish_command();
                take(1);
                read_bodies();
                if (depth_ == 0 && pending_.empty() && parens_ == 0 && blocks_ == 0 && !want_more_)
                    out_.complete_at.push_back(i_);
                continue;
            }
            if (blank(c) || c == '\r') {
                finish_word();
                take(1);
                continue;
            }
            if (c == '#' && !in_word_) {
                while (i_ < t_.size() && t_[i_] != '\n')
                    take(1);
                continue;
            }
            if (c == ';') {
                finish_command();
                take(t_.substr(i_).starts_with(";;") ? 2 : 1);
                continue;
            }
            if (c == '&') {
                if (t_.substr(i_).starts_with("&>")) {
                    finish_word();
                    take(t_.substr(i_).starts_with("&>>") ? 3 : 2);
                    expect_ = Expect::target;
                    continue;
                }
                finish_command();
                if (t_.substr(i_).starts_with("&&")) {
                    take(2);
                    want_more_ = true;
                } else {
                    take(1);
                }
                continue;
            }
            if (c == '|') {
                finish_command();
                if (t_.substr(i_).starts_with("||")) {
                    take(2);
                } else {
                    take(t_.substr(i_).starts_with("|&") ? 2 : 1);
                    next_piped_ = true;
                }
                want_more_ = true;
                continue;
            }
            if (c == '<' || c == '>') {
                if (i_ + 1 < t_.size() && t_[i_ + 1] == '(') {  // process substitution
                    start_word();
                    if (!substitution(i_ + 2, ')')) break;
                    continue;
                }
                redirection();
                continue;
            }
            if (c == '(') {
                if (in_word_ && word_.raw.ends_with('=')) {  // an array assignment
                    if (!substitution(i_ + 1, ')', false)) break;
                    continue;
                }
                if (in_word_ || !cur_.words.empty()) {
                    finish_word();
                    // name () defines a function; whatever follows runs later.
                    std::size_t k = i_ + 1;
                    while (k < t_.size() && blank(t_[k]))
                        ++k;
                    if (k < t_.size() && t_[k] == ')' && cur_.words.size() == 1) {
                        cur_.defines_function = true;
                        take(k + 1 - i_);
                        finish_command();
                        continue;
                    }
                }
                finish_command();
                ++parens_;
                take(1);
                continue;
            }
            if (c == ')') {
                finish_command();
                if (parens_ > 0) --parens_;
                take(1);
                continue;
            }
            plain(c);
        }
        finish_command();
        if (!pending_.empty()) incomplete();
        if (want_more_ || parens_ > 0 || blocks_ > 0) incomplete();
    }

  private:
    enum class Expect { word, target, delimiter, here_string };
    struct PendingDoc {
        std::string delimiter;
        bool strip_tabs;
        std::size_t index;
    };

    void incomplete() { out_.complete = false; }

    // Moves on by n bytes, copying them to the command text.
    void take(std::size_t n) {
        n = std::min(n, t_.size() - i_);
        if (depth_ == 0) out_.commands += t_.substr(i_, n);
        i_ += n;
    }

    void start_word() {
        if (in_word_) return;
        in_word_ = true;
        want_more_ = false;
        word_ = {};
        lit_.clear();
        unquoted_.clear();
        literal_ = true;
        quoted_ = false;
        brace_ = false;
        bracket_ = false;
    }

    void plain(char c) {
        start_word();
        // A pattern names other words; a "[" is one only with a "]" after it ("[" alone, the
        // test command, is its own name).
        if (c == '*' || c == '?') literal_ = false;
        if (c == '[') bracket_ = true;
        if (c == ']' && bracket_) literal_ = false;
        if (c == '{') brace_ = true;
        word_.raw += c;
        lit_ += c;
        unquoted_ += c;
        take(1);
    }

    // A quote, a backquote or a "$" at i_. False when the text ends inside it.
    bool quoted_or_expansion() {
        const char c = t_[i_];
        if (c == '\'') {
            const auto end = t_.find('\'', i_ + 1);
            if (end == std::string_view::npos) return open_to_end();
            const auto inner = t_.substr(i_ + 1, end - i_ - 1);
            word_.raw += t_.substr(i_, end + 1 - i_);
            lit_ += inner;
            unquoted_ += inner;
            quoted_ = true;
            take(end + 1 - i_);
            return true;
        }
        if (c == '"') return double_quoted();
        if (c == '`') return backquoted();
        // "$"
        if (i_ + 1 >= t_.size()) {
            plain('$');
            return true;
        }
        const char n = t_[i_ + 1];
        if (n == '\'') {  // ANSI-C quoting: its escapes are not followed here
            literal_ = false;
            quoted_ = true;
            std::size_t k = i_ + 2;
            while (k < t_.size() && t_[k] != '\'')
                k += t_[k] == '\\' ? 2 : 1;
            if (k >= t_.size()) return open_to_end();
            word_.raw += t_.substr(i_, k + 1 - i_);
            take(k + 1 - i_);
            return true;
        }
        if (n == '"') {  // locale translation: read as a double-quoted string
            word_.raw += '$';
            take(1);
            return double_quoted();
        }
        return dollar();
    }

    bool open_to_end() {
        word_.raw += t_.substr(i_);
        literal_ = false;
        take(t_.size() - i_);
        incomplete();
        return false;
    }

    // A "$" at i_ that is not a quote: a parameter, a substitution, or a plain "$".
    bool dollar() {
        const char n = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
        if (n == '(' && i_ + 2 < t_.size() && t_[i_ + 2] == '(') {
            // Arithmetic, "$((6*7))": no command of its own, unless a substitution inside it
            // runs one, which is then read as any other.
            const auto rest = t_.substr(i_ + 3);
            const auto end = rest.find("))");
            const auto inner = rest.substr(0, end);
            const bool runs = inner.find("$(") != std::string_view::npos ||
                              inner.find('`') != std::string_view::npos;
            literal_ = false;
            return substitution(i_ + 2, ')', runs);
        }
        if (n == '(') {
            literal_ = false;
            return substitution(i_ + 2, ')');
        }
        if (n == '{') {
            literal_ = false;
            return substitution(i_ + 2, '}');
        }
        if (name_start(n)) {
            std::size_t k = i_ + 1;
            while (k < t_.size() && name_char(t_[k]))
                ++k;
            literal_ = false;
            word_.raw += t_.substr(i_, k - i_);
            take(k - i_);
            return true;
        }
        static constexpr std::string_view kSpecial = "0123456789@*#?-$!";
        if (n != '\0' && kSpecial.find(n) != std::string_view::npos) {
            literal_ = false;
            word_.raw += t_.substr(i_, 2);
            take(2);
            return true;
        }
        plain('$');
        return true;
    }

    bool double_quoted() {
        quoted_ = true;
        word_.raw += '"';
        take(1);
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '"') {
                word_.raw += '"';
                take(1);
                return true;
            }
            if (c == '\\' && i_ + 1 < t_.size()) {
                const char n = t_[i_ + 1];
                if (n == '\n') {
                    i_ += 2;
                    continue;
                }
                word_.raw += t_.substr(i_, 2);
                if (n != '$' && n != '`' && n != '"' && n != '\\') {
                    lit_ += '\\';
                    unquoted_ += '\\';
                }
                lit_ += n;
                unquoted_ += n;
                take(2);
                continue;
            }
            if (c == '`') {
                if (!backquoted()) return false;
                continue;
            }
            if (c == '$' && i_ + 1 < t_.size() &&
                (t_[i_ + 1] == '(' || t_[i_ + 1] == '{' || name_start(t_[i_ + 1]) ||
                 std::string_view("0123456789@*#?-$!").find(t_[i_ + 1]) !=
                     std::string_view::npos)) {
                if (!dollar()) return false;
                continue;
            }
            word_.raw += c;
            lit_ += c;
            unquoted_ += c;
            take(1);
        }
        return open_to_end();
    }

    bool backquoted() {
        literal_ = false;
        std::size_t k = i_ + 1;
        std::string inner;
        while (k < t_.size() && t_[k] != '`') {
            if (t_[k] == '\\' && k + 1 < t_.size()) {
                const char n = t_[k + 1];
                if (n != '$' && n != '`' && n != '\\') inner += '\\';
                inner += n;
                k += 2;
                continue;
            }
            inner += t_[k++];
        }
        if (k >= t_.size()) return open_to_end();
        read_inner(inner);
        word_.raw += t_.substr(i_, k + 1 - i_);
        take(k + 1 - i_);
        return true;
    }

    // The construct whose body starts at `from` and ends at the matching `close` (")" or "}"):
    // its commands join the list. False when the text ends first.
    bool substitution(std::size_t from, char close, bool commands = true) {
        literal_ = false;
        const char open = close == ')' ? '(' : '{';
        int depth = 1;
        std::size_t k = from;
        while (k < t_.size()) {
            const char c = t_[k];
            if (c == '\\') {
                k += 2;
                continue;
            }
            if (c == '\'') {
                const auto end = t_.find('\'', k + 1);
                k = end == std::string_view::npos ? t_.size() : end + 1;
                continue;
            }
            if (c == '"') {
                std::size_t e = k + 1;
                while (e < t_.size() && t_[e] != '"')
                    e += t_[e] == '\\' ? 2 : 1;
                k = e >= t_.size() ? t_.size() : e + 1;
                continue;
            }
            if (c == open) ++depth;
            if (c == close && --depth == 0) break;
            ++k;
        }
        if (k >= t_.size()) return open_to_end();
        if (close == ')' && commands) read_inner(t_.substr(from, k - from));
        word_.raw += t_.substr(i_, k + 1 - i_);
        take(k + 1 - i_);
        return true;
    }

    void read_inner(std::string_view inner) {
        if (depth_ >= kMaxDepth) return;
        LogicalLine nested;
        Reader(inner, nested, depth_ + 1).run();
        // The nested commands' here-documents join this line's, their indexes moved with them.
        const std::size_t offset = out_.here_documents.size();
        for (auto& d : nested.here_documents)
            out_.here_documents.push_back(std::move(d));
        for (auto& s : nested.simple) {
            for (auto& index : s.here_documents)
                index += offset;
            out_.simple.push_back(std::move(s));
        }
    }

    void redirection() {
        // A file descriptor number or {name} written just before the operator is not a word.
        if (in_word_ &&
            (all_digits(word_.raw) || (word_.raw.starts_with('{') && word_.raw.ends_with('}')))) {
            in_word_ = false;
        } else {
            finish_word();
        }
        const auto rest = t_.substr(i_);
        if (rest.starts_with("<<<")) {
            take(3);
            expect_ = Expect::here_string;
            cur_.fed_text = true;
            return;
        }
        if (rest.starts_with("<<")) {
            strip_tabs_ = rest.starts_with("<<-");
            take(strip_tabs_ ? 3 : 2);
            expect_ = Expect::delimiter;
            return;
        }
        std::size_t n = 1;
        if (rest.size() > 1 && (rest[1] == '>' || rest[1] == '|' || rest[1] == '&')) n = 2;
        take(n);
        expect_ = Expect::target;
    }

    void finish_word() {
        if (!in_word_) return;
        in_word_ = false;
        if (brace_ && word_.raw != "{" && word_.raw != "}" &&
            word_.raw.find('}') != std::string::npos)
            literal_ = false;  // brace expansion makes several words of one
        if (literal_) word_.literal = lit_;
        switch (expect_) {
            case Expect::target:
            case Expect::here_string:
                break;
            case Expect::delimiter: {
                const std::size_t index = out_.here_documents.size();
                out_.here_documents.push_back({.body = {}, .expands = !quoted_, .closed = false});
                cur_.here_documents.push_back(index);
                cur_.fed_text = true;
                pending_.push_back({unquoted_, strip_tabs_, index});
                break;
            }
            case Expect::word:
                cur_.words.push_back(std::move(word_));
                break;
        }
        expect_ = Expect::word;
    }

    void finish_command() {
        finish_word();
        // Reserved words open and close compound commands; they are not programs.
        auto& w = cur_.words;
        std::size_t skip = 0;
        bool not_a_command = false;
        while (skip < w.size() && w[skip].literal && w[skip].raw == *w[skip].literal) {
            const std::string& r = *w[skip].literal;
            if (r == "if" || r == "while" || r == "until" || r == "{") {
                ++blocks_;
            } else if (r == "for" || r == "select" || r == "case") {
                ++blocks_;
                not_a_command = true;
                break;
            } else if (r == "function") {
                cur_.defines_function = true;
                not_a_command = true;
                break;
            } else if (r == "fi" || r == "done" || r == "esac" || r == "}") {
                if (blocks_ > 0) --blocks_;
            } else if (r != "then" && r != "else" && r != "elif" && r != "do" && r != "!") {
                break;
            }
            ++skip;
        }
        if (not_a_command)
            w.clear();
        else
            w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(skip));
        const bool runs = !w.empty() || cur_.fed_text;
        if (runs || cur_.defines_function) {
            cur_.piped = next_piped_;
            out_.simple.push_back(std::move(cur_));
        }
        if (runs) next_piped_ = false;
        cur_ = {};
        expect_ = Expect::word;
    }

    // After a line feed: the bodies of the here-documents the line opened, in order.
    void read_bodies() {
        while (!pending_.empty()) {
            const PendingDoc& doc = pending_.front();
            HereDocument& into = out_.here_documents[doc.index];
            bool closed = false;
            while (i_ < t_.size()) {
                std::size_t end = t_.find('\n', i_);
                const bool last = end == std::string_view::npos;
                if (last) end = t_.size();
                std::string_view line = t_.substr(i_, end - i_);
                std::string_view compared = line;
                if (doc.strip_tabs)
                    while (compared.starts_with('\t'))
                        compared.remove_prefix(1);
                i_ = last ? end : end + 1;
                if (compared == doc.delimiter) {
                    closed = true;
                    break;
                }
                into.body += line;
                into.body += '\n';
            }
            if (!closed) return;  // run() finds it still pending
            into.closed = true;
            pending_.erase(pending_.begin());
        }
    }

    std::string_view t_;
    LogicalLine& out_;
    int depth_;
    std::size_t i_ = 0;

    SimpleCommand cur_;
    ShellWord word_;
    bool in_word_ = false;
    std::string lit_, unquoted_;
    bool literal_ = true, quoted_ = false, brace_ = false, bracket_ = false;
    Expect expect_ = Expect::word;
    bool strip_tabs_ = false;
    bool next_piped_ = false;
    bool want_more_ = false;
    int parens_ = 0, blocks_ = 0;
    std::vector<PendingDoc> pending_;
};

}  // namespace

LogicalLine read_logical_line(std::string_view text) {
    LogicalLine out;
    Reader(text, out, 0).run();
    return out;
}

}  // namespace klv::shell_syntax
