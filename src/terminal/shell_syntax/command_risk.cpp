#include "terminal/shell_syntax/command_risk.hpp"

#include <algorithm>
#include <array>

#include "terminal/shell_syntax/words.hpp"

namespace klv::command_risk {
namespace {

using namespace std::string_view_literals;
using shell_syntax::ByteSet;

constexpr std::array<Interpreter, 18> kInterpreters{{
    {"sh", "c"},
    {"bash", "c"},
    {"zsh", "c"},
    {"dash", "c"},
    {"ksh", "c"},
    {"fish", "c"},
    {"csh", "c"},
    {"tcsh", "c"},
    {"su", "c"},
    {"python", "c"},
    {"perl", "e"},
    {"ruby", "e"},
    {"node", "e"},
    {"nodejs", "e"},
    {"php", "r"},
    {"lua", "e"},
    {"pwsh", "ce"},
    {"powershell", "ce"},
}};

constexpr std::array<std::string_view, 4> kInlineWords{"--command", "--eval", "-command",
                                                       "-encodedcommand"};

constexpr std::array<std::string_view, 11> kSudoLongValue{
    "--close-from", "--chdir", "--group",           "--host",       "--prompt", "--role",
    "--chroot",     "--type",  "--command-timeout", "--other-user", "--user"};
constexpr std::array<std::string_view, 2> kSudoLongShell{"--login", "--shell"};
constexpr std::array<std::string_view, 3> kEnvLongValue{"--unset", "--chdir", "--split-string"};
constexpr std::array<std::string_view, 1> kNiceLongValue{"--adjustment"};
constexpr std::array<std::string_view, 2> kTimeLongValue{"--format", "--output"};

constexpr std::array<Wrapper, 8> kWrappers{{
    {"sudo", "CDghprRtTuU", kSudoLongValue, "is", kSudoLongShell},
    {"doas", "aCu", {}, "s", {}},
    {"env", "uCS", kEnvLongValue, "", {}},
    {"nice", "n", kNiceLongValue, "", {}},
    {"time", "fo", kTimeLongValue, "", {}},
    {"exec", "a", {}, "", {}},
    {"nohup", "", {}, "", {}},
    {"command", "", {}, "", {}},
}};

constexpr std::array<std::string_view, 9> kSystemFolders{"/etc",  "/var", "/usr",   "/boot", "/bin",
                                                         "/sbin", "/lib", "/lib64", "/root"};
constexpr std::array<std::string_view, 4> kExemptFolders{"/tmp/", "/var/tmp/", "/dev/fd/",
                                                         "/proc/self/fd/"};

constexpr ByteSet kSegmentBlanks{"(){}`\t<>"};
constexpr ByteSet kQuotes{"'\"\\"};
constexpr ByteSet kTargetEnd{"&);<>|"};
constexpr ByteSet kFunctionNameEnd{";&|(){}"};

bool contains(std::span<const std::string_view> list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool cluster_holds(std::string_view word, std::string_view letters) {
    return is_short_options(word) &&
           word.substr(1).find_first_of(letters) != std::string_view::npos;
}

void add_segment(SegmentBuffer& b, std::string_view piece, bool piped) {
    b.pieces.clear();
    shell_syntax::for_each_word(piece, kSegmentBlanks,
                                [&](std::string_view word) { b.pieces.push_back(word); });
    if (b.pieces.empty()) return;
    if (b.count == b.segments.size()) b.segments.emplace_back();
    Segment& seg = b.segments[b.count++];
    seg.piped = piped;
    const std::size_t n = b.pieces.size();
    seg.words.resize(n);
    seg.lowered.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto word = b.pieces[i];
        const auto first = word.find_first_not_of('$');
        const auto typed =
            first == std::string_view::npos ? std::string_view{} : word.substr(first);
        seg.words[i].assign(typed);
        auto& lowered = seg.lowered[i];
        lowered.assign(typed);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

void segments_into(std::string_view line, SegmentBuffer& buffer) {
    buffer.count = 0;
    std::string_view text = line;
    if (std::any_of(line.begin(), line.end(), [](char c) { return kQuotes.has(c); })) {
        buffer.unquoted.clear();
        for (char c : line)
            if (c != '\'' && c != '"' && c != '\\') buffer.unquoted.push_back(c);
        text = buffer.unquoted;
    }
    std::size_t start = 0;
    bool piped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ';' || c == '&') {
            add_segment(buffer, text.substr(start, i - start), piped);
            piped = false;
            start = i + 1;
        } else if (c == '|') {
            add_segment(buffer, text.substr(start, i - start), piped);
            if (i + 1 < text.size() && text[i + 1] == '|') {
                piped = false;
                ++i;
            } else {
                piped = true;
            }
            start = i + 1;
        }
    }
    add_segment(buffer, text.substr(start), piped);
}

std::vector<Segment> segments(std::string_view line) {
    SegmentBuffer buffer;
    segments_into(line, buffer);
    buffer.segments.resize(buffer.count);
    return std::move(buffer.segments);
}

std::vector<std::string> redirect_targets(std::string_view line) {
    std::vector<std::string> out;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        if (line[i] != '>') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (j < n && line[j] == '&') {  // a descriptor duplication such as 2>&1
            i = j + 1;
            continue;
        }
        if (j < n && (line[j] == '>' || line[j] == '|')) ++j;
        while (j < n) {
            const std::size_t ws = shell_syntax::white_space_at(line, j);
            if (ws == 0) break;
            j += ws;
        }
        const std::size_t target_start = j;
        std::string target;
        while (j < n && !kTargetEnd.has(line[j]) && shell_syntax::white_space_at(line, j) == 0) {
            if (line[j] != '\'' && line[j] != '"') target.push_back(line[j]);
            ++j;
        }
        out.push_back(std::move(target));
        i = target_start;
    }
    return out;
}

std::string_view program(std::string_view word) {
    return shell_syntax::last_component(word);
}

const Interpreter* interpreter(std::string_view name) {
    // Most words start with a letter no interpreter's name starts with.
    static constexpr ByteSet kFirstLetters{"sbzdkfctprnl"};
    if (name.empty() || !kFirstLetters.has(name[0])) return nullptr;
    if (name.ends_with(".exe")) name.remove_suffix(4);
    // A version is a digit followed by digits and dots; no interpreter's own name ends in one.
    std::size_t k = name.size();
    while (k > 0 && ((name[k - 1] >= '0' && name[k - 1] <= '9') || name[k - 1] == '.'))
        --k;
    if (k < name.size() && !(name[k] >= '0' && name[k] <= '9')) {
        // The tail starts with a dot: not a version, so only the whole name can match.
        k = name.size();
    }
    const auto base = name.substr(0, k);
    for (const auto& row : kInterpreters)
        if (row.name == base) return &row;
    return nullptr;
}

const Wrapper* wrapper(std::string_view name) {
    for (const auto& row : kWrappers)
        if (row.name == name) return &row;
    return nullptr;
}

std::optional<Words> after(Words words, std::string_view name) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (program(words[i]) == name) return words.subspan(i + 1);
    return std::nullopt;
}

bool has_word(Words words, std::span<const std::string_view> names) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return contains(names, program(w)); });
}

bool is_short_options(std::string_view word) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    return std::all_of(word.begin() + 1, word.end(), is_ascii_letter);
}

bool has_short_option(Words words, std::string_view letters) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return cluster_holds(w, letters); });
}

bool option_after(Words words, std::string_view prog) {
    const auto rest = after(words, prog);
    if (!rest) return false;
    for (const auto& w : *rest) {
        if (w == "--") return false;
        if (w == "--recursive" || cluster_holds(w, "r")) return true;
    }
    return false;
}

bool gives_program_text(Words words) {
    // Walks from the end so that each interpreter looks at what follows it in constant time.
    bool inline_word = false, letter_c = false, letter_e = false, letter_r = false;
    for (std::size_t k = words.size(); k-- > 0;) {
        const auto& w = words[k];
        if (const Interpreter* row = interpreter(program(w))) {
            if (inline_word) return true;
            for (char l : row->inline_letters)
                if ((l == 'c' && letter_c) || (l == 'e' && letter_e) || (l == 'r' && letter_r))
                    return true;
        }
        if (contains(kInlineWords, w)) inline_word = true;
        if (is_short_options(w)) {
            const auto letters = std::string_view(w).substr(1);
            letter_c = letter_c || letters.find('c') != std::string_view::npos;
            letter_e = letter_e || letters.find('e') != std::string_view::npos;
            letter_r = letter_r || letters.find('r') != std::string_view::npos;
        }
    }
    return false;
}

bool decodes(Words words) {
    if (const auto rest = after(words, "base64")) {
        if (has_short_option(*rest, "d") ||
            std::find(rest->begin(), rest->end(), "--decode") != rest->end())
            return true;
    }
    if (const auto rest = after(words, "xxd")) return has_short_option(*rest, "r");
    return false;
}

bool runs_piped_text(const Segment& segment) {
    const auto& lowered = segment.lowered;
    const auto& typed = segment.words;
    const std::size_t n = std::min(lowered.size(), typed.size());
    const Wrapper* current = nullptr;
    bool skip_next = false, end_of_options = false, shell_option = false;
    std::optional<std::size_t> real;
    for (std::size_t i = 0; i < n; ++i) {
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (const Wrapper* w = wrapper(program(lowered[i]))) {
            current = w;
            end_of_options = false;
            continue;
        }
        const std::string_view word = typed[i];
        if (current == nullptr || end_of_options || word.empty() || word[0] != '-') {
            if (lowered[i].find('=') != std::string::npos) continue;  // an assignment
            real = i;
            break;
        }
        if (word == "-") continue;
        if (word == "--") {
            end_of_options = true;
            continue;
        }
        if (word.starts_with("--")) {
            const auto eq = word.find('=');
            const auto name = word.substr(0, eq);
            if (contains(current->long_shell, name)) shell_option = true;
            if (eq == std::string_view::npos && contains(current->long_value, name))
                skip_next = true;
            continue;
        }
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (current->short_shell.find(word[k]) != std::string_view::npos) shell_option = true;
            if (current->short_value.find(word[k]) != std::string_view::npos) {
                skip_next = k + 1 == word.size();  // otherwise the rest is the value
                break;
            }
        }
    }
    if (real) return shell_option || interpreter(program(lowered[*real])) != nullptr;
    if (shell_option) return true;
    if (n == 0 || wrapper(program(lowered[0])) == nullptr) return false;
    for (std::size_t i = 1; i < n; ++i) {
        const Interpreter* row = interpreter(program(lowered[i]));
        if (row != nullptr && row->name != "su") return true;
    }
    return false;
}

bool runs_process_substitution(Words words, std::string_view line) {
    if (line.find("<(") == std::string_view::npos) return false;
    return std::any_of(words.begin(), words.end(), [](const std::string& w) {
        const auto p = program(w);
        return p == "source" || p == "." || interpreter(p) != nullptr;
    });
}

bool is_system_path(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    for (auto exempt : kExemptFolders)
        if (path.starts_with(exempt) && path.size() > exempt.size()) return false;
    if (path.empty()) return true;
    for (auto folder : kSystemFolders) {
        if (path == folder) return true;
        if (path.starts_with(folder) && path[folder.size()] == '/') return true;
    }
    return false;
}

bool is_fork_bomb(std::string_view line) {
    if (line.find("()") == std::string_view::npos) return false;
    const std::size_t n = line.size();
    // The last run of name characters seen so far: [name_start, name_end).
    std::size_t name_start = 0, name_end = 0, run_start = 0;
    bool in_run = false, have_name = false;
    std::size_t i = 0;
    while (i < n) {
        if (line[i] == '(' && i + 1 < n && line[i + 1] == ')') {
            if (in_run) {
                name_start = run_start;
                name_end = i;
                have_name = true;
                in_run = false;
            }
            if (have_name) {
                const auto name = line.substr(name_start, name_end - name_start);
                // Compares the text after "()", white space dropped, with "{name|name&".
                const std::string_view parts[] = {"{", name, "|", name, "&"};
                std::size_t j = i + 2;
                bool equal = true;
                for (auto part : parts) {
                    for (std::size_t k = 0; k < part.size() && equal; ++k) {
                        while (j < n) {
                            const std::size_t ws = shell_syntax::white_space_at(line, j);
                            if (ws == 0) break;
                            j += ws;
                        }
                        equal = j < n && line[j] == part[k];
                        ++j;
                    }
                    if (!equal) break;
                }
                if (equal) return true;
            }
            i += 1;  // the ")" is a separator, handled next
            continue;
        }
        std::size_t len = shell_syntax::white_space_at(line, i);
        const bool separator = len != 0 || kFunctionNameEnd.has(line[i]);
        if (len == 0) shell_syntax::char_at(line, i, len);
        if (separator) {
            if (in_run) {
                name_start = run_start;
                name_end = i;
                have_name = true;
                in_run = false;
            }
        } else if (!in_run) {
            in_run = true;
            run_start = i;
        }
        i += len;
    }
    return false;
}

std::span<const std::string_view> system_folders() {
    return kSystemFolders;
}

}  // namespace klv::command_risk
