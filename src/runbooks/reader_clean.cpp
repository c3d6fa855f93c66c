// The fast readers of runbook documents (reader_paths.hpp): libfyaml's event stream read straight
// into a RunbookSpec, with the value rules of models/yaml_reader.hpp, over the whole document or
// over its steps one by one. Whatever they cannot vouch for throws Unsure, and the caller asks the
// next reader.
#include <libfyaml.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "runbooks/reader_paths.hpp"
#include "runbooks/text_memo.hpp"

namespace klv::runbook_runner {
namespace {

using models::RunbookSpec;
using models::VariableKind;
using models::VariableSpec;

struct Unsure {};

[[noreturn]] void unsure() {
    throw Unsure{};
}

// Text both readers read alike: valid UTF-8 without control characters other than tab and line
// feed, without a byte order mark or the line breaks YAML 1.1 knows beyond ASCII (NEL, LS, PS),
// and without directives. A tab among a line's leading spaces and block indicators ("-\tname:")
// is left out too: libfyaml takes it as a separator and yaml-cpp refuses what follows.
bool plain_text(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    bool line_start = true;
    bool leading = true;  // only spaces and block indicators so far on this line
    while (p < end) {
        // Eight bytes at a time while none is a control character, DEL or outside ASCII (a line
        // feed is one, so the byte after it is still looked at for a directive).
        if (!leading && end - p >= 8) {
            constexpr std::uint64_t kOnes = 0x0101010101010101;
            constexpr std::uint64_t kHighs = 0x8080808080808080;
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            const bool below_space = ((w - 0x20 * kOnes) & ~w & kHighs) != 0;
            const bool del_or_above = ((w | (w + kOnes)) & kHighs) != 0;
            if (!below_space && !del_or_above) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
            if (line_start && c == '%') return false;
            if (leading && c == '\t') return false;
            line_start = c == '\n';
            leading = line_start || (leading && (c == ' ' || c == '-' || c == '?' || c == ':'));
            ++p;
            continue;
        }
        line_start = false;
        leading = false;
        std::size_t n;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < n) return false;
        for (std::size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
        if (cp >= 0xd800 && cp <= 0xdfff) return false;
        if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
        if (cp >= 0x80 && cp < 0xa0) return false;
        p += n;
    }
    return true;
}

bool null_word(std::string_view s) {
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A double-quoted scalar from its opening quote: whether it uses only the escapes both readers
// decode alike (the rarer ones, such as \N, \_, \L and \P, and escaped surrogates are left to
// yaml-cpp).
bool common_escapes(std::string_view from) {
    auto hex_at = [&](std::size_t at, std::size_t digits, std::uint32_t& value) {
        if (at + digits > from.size()) return false;
        value = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char h = from[at + k];
            const int d = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            value = value * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    };
    for (std::size_t i = 1; i < from.size(); ++i) {
        if (from[i] == '"') return true;
        if (from[i] != '\\') continue;
        if (++i >= from.size()) return false;
        std::uint32_t cp = 0;
        switch (from[i]) {
            case 't':
            case 'n':
            case 'r':
            case 'e':
            case '"':
            case '/':
            case '\\':
            case '\n':
                break;
            case 'x':
                if (!hex_at(i + 1, 2, cp)) return false;
                i += 2;
                break;
            case 'u':
            case 'U': {
                const std::size_t digits = from[i] == 'u' ? 4 : 8;
                if (!hex_at(i + 1, digits, cp)) return false;
                if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
                i += digits;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// One scalar as read: its text, whether it was written plain, and whether it is an empty value
// (nothing written at all).
struct Scalar {
    std::string_view text;
    bool plain = false;
    bool empty = false;

    bool is_null() const { return plain && (empty || null_word(text)); }
};

class Events {
  public:
    // `depth` is the number of collections the text stands in: a step read alone counts the
    // document's mapping and its `steps` sequence as the whole document would.
    explicit Events(std::string_view text, std::size_t depth = 0) : text_(text), depth_(depth) {
        // Errors are not shown anywhere: the full reader gives the refusal.
        fy_diag_cfg diag_cfg;
        fy_diag_cfg_default(&diag_cfg);
        diag_cfg.fp = nullptr;
        diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
        diag_ = fy_diag_create(&diag_cfg);
        if (!diag_) unsure();
        fy_parse_cfg cfg{};
        cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
        cfg.diag = diag_;
        parser_ = fy_parser_create(&cfg);
        if (!parser_ || fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
            if (parser_) fy_parser_destroy(parser_);
            fy_diag_destroy(diag_);
            unsure();
        }
    }
    ~Events() {
        release();
        fy_parser_destroy(parser_);
        fy_diag_destroy(diag_);
    }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // The next event; any parse error or refused construct throws Unsure.
    fy_event_type next() {
        release();
        event_ = fy_parser_parse(parser_);
        if (!event_ || fy_parser_get_stream_error(parser_)) unsure();
        switch (event_->type) {
            case FYET_ALIAS:
                unsure();
            case FYET_SCALAR:
                if (event_->scalar.anchor || event_->scalar.tag) unsure();
                break;
            case FYET_SEQUENCE_START:
                if (event_->sequence_start.anchor || event_->sequence_start.tag) unsure();
                if (++depth_ >= kMaxDepth) unsure();
                open();
                break;
            case FYET_MAPPING_START:
                if (event_->mapping_start.anchor || event_->mapping_start.tag) unsure();
                if (++depth_ >= kMaxDepth) unsure();
                open();
                break;
            case FYET_SEQUENCE_END:
            case FYET_MAPPING_END:
                --depth_;
                if (!indents_.empty()) indents_.pop_back();
                break;
            default:
                break;
        }
        return event_->type;
    }

    fy_event_type type() const { return event_->type; }

    // Whether the current event starts a block collection (not a flow one).
    bool block() const {
        fy_token* start = event_->type == FYET_MAPPING_START ? event_->mapping_start.mapping_start
                          : event_->type == FYET_SEQUENCE_START
                              ? event_->sequence_start.sequence_start
                              : nullptr;
        if (!start) return false;
        const fy_token_type t = fy_token_get_type(start);
        return t == FYTT_BLOCK_MAPPING_START || t == FYTT_BLOCK_SEQUENCE_START;
    }

    // Where the current event starts in the text.
    std::size_t start() const {
        const fy_mark* mark = fy_event_start_mark(event_);
        if (!mark) unsure();
        return mark->input_pos;
    }

    // The current event as a scalar (valid until the next event).
    Scalar scalar() const {
        Scalar s;
        fy_token* value = event_->scalar.value;
        if (!value) {
            s.plain = true;
            s.empty = true;
            return s;
        }
        const fy_scalar_style style = fy_token_scalar_style(value);
        if (style == FYSS_PLAIN) {
            // A plain scalar on one line is its source text, which has no escapes to decode
            // and no line breaks to fold: taken as it stands rather than copied out by
            // libfyaml, for every key and value of the document.
            const fy_mark* start = fy_event_start_mark(event_);
            const fy_mark* end = fy_event_end_mark(event_);
            if (start && end && start->line == end->line && start->input_pos < end->input_pos &&
                end->input_pos <= text_.size()) {
                s.text = text_.substr(start->input_pos, end->input_pos - start->input_pos);
                s.plain = true;
                return s;
            }
        }
        if (style == FYSS_SINGLE_QUOTED && quote_escapes() >= 2) {
            // libfyaml loses the memory of a single-quoted scalar's text once it holds about five
            // escaped quotes; the full reader reads such a scalar instead.
            unsure();
        }
        std::size_t length = 0;
        const char* text = fy_token_get_text(value, &length);
        if (!text && length != 0) unsure();
        s.text = std::string_view(text ? text : "", length);
        // The text holds no NUL and no escape makes one, so a NUL is libfyaml's own (an empty
        // block scalar reads as one).
        if (s.text.find('\0') != std::string_view::npos) unsure();
        s.plain = style == FYSS_PLAIN;
        s.empty = s.plain && length == 0;
        if (style == FYSS_DOUBLE_QUOTED) {
            // The mark is the content's; the opening quote is just before it.
            const fy_mark* start = fy_event_start_mark(event_);
            if (!start || start->input_pos == 0 || start->input_pos > text_.size() ||
                text_[start->input_pos - 1] != '"' ||
                !common_escapes(text_.substr(start->input_pos - 1)))
                unsure();
        } else if ((style == FYSS_LITERAL || style == FYSS_FOLDED) &&
                   (s.text.ends_with("\n\n") || !text_.ends_with('\n'))) {
            // Kept trailing line breaks (`|+`), and the last line break of a text that has
            // none at its end: yaml-cpp drops both at the end of the text.
            unsure();
        } else if ((style == FYSS_LITERAL || style == FYSS_FOLDED) && !s.text.empty() &&
                   first_line_indent() <= (indents_.empty() ? -1 : indents_.back())) {
            // Lines not indented past the collection the scalar stands in are not its text;
            // libfyaml may take them as text where yaml-cpp refuses them.
            unsure();
        }
        return s;
    }

    // Skips the rest of the node whose first event is current.
    void skip() {
        if (type() != FYET_SEQUENCE_START && type() != FYET_MAPPING_START) return;
        int open = 1;
        while (open > 0) {
            const auto t = next();
            if (t == FYET_SEQUENCE_START || t == FYET_MAPPING_START) ++open;
            if (t == FYET_SEQUENCE_END || t == FYET_MAPPING_END) --open;
        }
    }

  private:
    // The indentation of the block collection the next node stands in (a flow collection
    // stands in the one around it).
    void open() {
        const fy_mark* mark = fy_event_start_mark(event_);
        if (!mark) unsure();
        indents_.push_back(block() ? mark->column : indents_.empty() ? -1 : indents_.back());
    }

    // The indentation of a block scalar's first line that is not blank (its mark is the start
    // of the line after the indicator's).
    int first_line_indent() const {
        const fy_mark* start = fy_event_start_mark(event_);
        if (!start || start->input_pos > text_.size()) unsure();
        std::size_t line = start->input_pos;
        if (line > 0 && text_[line - 1] != '\n') unsure();
        while (line < text_.size()) {
            const std::size_t content = text_.find_first_not_of(' ', line);
            if (content == std::string_view::npos) break;
            if (text_[content] != '\n') return static_cast<int>(content - line);
            line = content + 1;
        }
        unsure();
    }

    // The escaped quotes ('') in the source of the single-quoted scalar of the current event.
    std::size_t quote_escapes() const {
        const fy_mark* start = fy_event_start_mark(event_);
        const fy_mark* end = fy_event_end_mark(event_);
        if (!start || !end || start->input_pos > end->input_pos || end->input_pos > text_.size())
            unsure();
        const std::string_view source =
            text_.substr(start->input_pos, end->input_pos - start->input_pos);
        std::size_t count = 0;
        for (std::size_t at = source.find("''"); at != std::string_view::npos;
             at = source.find("''", at + 2))
            ++count;
        return count;
    }

    void release() {
        if (event_) fy_parser_event_free(parser_, event_);
        event_ = nullptr;
    }

    std::string_view text_;
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    fy_event* event_ = nullptr;
    std::size_t depth_ = 0;
    std::vector<int> indents_;
};

// The text a text field takes: a scalar's text, a null word as written; an empty value's text
// would depend on where yaml-cpp marks it, so it is not vouched for.
std::string text_of(Events& ev) {
    if (ev.type() != FYET_SCALAR) unsure();
    const Scalar s = ev.scalar();
    if (s.empty) unsure();
    return std::string(s.text);
}

template <class T>
void read(Events& ev, T& out);

template <class R>
void read_record(Events& ev, R& out) {
    // A record written as a null or a scalar is refused (missing fields, invalid type).
    if (ev.type() != FYET_MAPPING_START) unsure();
    std::bitset<64> seen;
    while (ev.next() != FYET_MAPPING_END) {
        std::string key;
        if (ev.type() == FYET_SCALAR) {
            const Scalar k = ev.scalar();
            if (!k.is_null()) key = std::string(k.text);
        } else {
            unsure();
        }
        ev.next();
        const bool matched = records::with_field<R>(key, [&](const auto& f, std::size_t i) {
            if (seen.test(i)) unsure();
            seen.set(i);
            read(ev, out.*(f.member));
        });
        if (!matched) {
            if (records::deny_unknown<R>()) unsure();
            ev.skip();
        }
    }
    records::for_each_field<R>([&](const auto& f, std::size_t i) {
        if (f.required() && !seen.test(i)) unsure();
    });
}

template <class E>
E read_enum(Events& ev) {
    if (ev.type() != FYET_SCALAR) unsure();
    const Scalar s = ev.scalar();
    if (s.empty) unsure();
    for (const auto& [v, spelling] : records::Enum<E>::values)
        if (spelling == s.text) return v;
    unsure();
}

std::string_view plain_scalar(Events& ev) {
    if (ev.type() != FYET_SCALAR) unsure();
    const Scalar s = ev.scalar();
    if (!s.plain) unsure();
    return s.text;
}

template <class T>
void read(Events& ev, T& out) {
    if constexpr (records::IsOptional<T>::value) {
        if (ev.type() == FYET_SCALAR && ev.scalar().is_null()) {
            out.reset();
        } else {
            typename T::value_type inner{};
            read(ev, inner);
            out = std::move(inner);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = text_of(ev);
    } else if constexpr (std::is_same_v<T, bool>) {
        const std::string_view s = plain_scalar(ev);
        if (s == "true" || s == "True" || s == "TRUE")
            out = true;
        else if (s == "false" || s == "False" || s == "FALSE")
            out = false;
        else
            unsure();
    } else if constexpr (records::Enumeration<T>) {
        out = read_enum<T>(ev);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        const auto v =
            records::yaml::plain_unsigned(plain_scalar(ev), std::numeric_limits<T>::max());
        if (!v) unsure();
        out = static_cast<T>(*v);
    } else if constexpr (std::is_integral_v<T>) {
        const auto v = records::yaml::plain_signed(plain_scalar(ev), std::numeric_limits<T>::min(),
                                                   std::numeric_limits<T>::max());
        if (!v) unsure();
        out = static_cast<T>(*v);
    } else if constexpr (records::IsVector<T>::value) {
        out.clear();
        if (ev.type() == FYET_SCALAR && ev.scalar().is_null()) return;
        if (ev.type() != FYET_SEQUENCE_START) unsure();
        while (ev.next() != FYET_SEQUENCE_END) {
            typename T::value_type v{};
            read(ev, v);
            out.push_back(std::move(v));
        }
    } else if constexpr (records::Record<T>) {
        read_record(ev, out);
    } else {
        static_assert(sizeof(T) == 0, "no reader for this type");
    }
}

std::string typed_default(std::string_view name, const VariableSpec& spec) {
    if (spec.default_) return *spec.default_;
    if (spec.type == VariableKind::secret) return std::string(name);
    if (spec.type == VariableKind::boolean) return "false";
    return {};
}

void read_variables(Events& ev, RunbookSpec& spec) {
    // A null written out is refused; an empty value is not vouched for (see text_of).
    if (ev.type() != FYET_MAPPING_START) unsure();
    while (ev.next() != FYET_MAPPING_END) {
        // A name written as a null word takes the text yaml-cpp finds at its mark.
        if (ev.type() == FYET_SCALAR && ev.scalar().is_null()) unsure();
        const std::string name = text_of(ev);
        ev.next();
        if (ev.type() == FYET_MAPPING_START) {
            VariableSpec typed;
            read_record(ev, typed);
            spec.variables[name] = typed_default(name, typed);
            spec.variable_types[name] = std::move(typed);
        } else if (ev.type() == FYET_SCALAR) {
            spec.variables[name] = text_of(ev);
            spec.variable_types.erase(name);
        } else {
            unsure();
        }
    }
}

// In a document read by steps, the position of the empty sequence that stands for the steps' lines
// (their `steps` value is read apart).
struct StepsApart {
    std::size_t at;
};

RunbookSpec read_document(Events& ev, const StepsApart* apart = nullptr) {
    RunbookSpec spec;
    if (ev.next() != FYET_MAPPING_START) unsure();
    // Lines at the first column are the keys of a block mapping, never the inside of a flow one.
    if (apart && !ev.block()) unsure();
    enum Field { kName, kDescription, kTargetOs, kVariables, kSteps, kOnFailure, kAutoSafe };
    static constexpr std::string_view kFields[] = {"name",  "description", "target_os", "variables",
                                                   "steps", "on_failure",  "auto_safe"};
    std::bitset<7> seen;
    while (ev.next() != FYET_MAPPING_END) {
        if (ev.type() != FYET_SCALAR) unsure();
        const Scalar k = ev.scalar();
        if (k.empty) unsure();
        // The scalar's text lives only as long as its event: everything read of it comes first.
        const bool null_key = k.is_null();
        const std::string key = null_key ? std::string() : std::string(k.text);
        ev.next();
        const auto found = std::find(std::begin(kFields), std::end(kFields), key);
        if (null_key || found == std::end(kFields)) {
            ev.skip();
            continue;
        }
        const auto field = static_cast<std::size_t>(found - std::begin(kFields));
        if (seen.test(field)) unsure();
        seen.set(field);
        switch (field) {
            case kName:
                read(ev, spec.name);
                break;
            case kDescription:
                read(ev, spec.description);
                break;
            case kTargetOs:
                read(ev, spec.target_os);
                break;
            case kVariables:
                read_variables(ev, spec);
                break;
            case kSteps:
                // A null written out is refused and an empty value not vouched for.
                if (ev.type() != FYET_SEQUENCE_START) unsure();
                if (apart) {
                    // Only the sequence put in for the steps' lines stands for them: a `steps`
                    // key found anywhere else means the lines were not what they looked like.
                    if (ev.start() != apart->at || ev.next() != FYET_SEQUENCE_END) unsure();
                } else {
                    read(ev, spec.steps);
                }
                break;
            case kOnFailure:
                read(ev, spec.on_failure);
                break;
            case kAutoSafe:
                read(ev, spec.auto_safe);
                break;
            default:
                break;
        }
    }
    if (!seen.test(kName) || !seen.test(kSteps)) unsure();
    return spec;
}

// The lines of a document's steps as read_by_steps takes them apart: `steps:` alone on a line at
// the first column, then a block sequence whose entries begin with "- " at one indentation of at
// least one space; every other line of it (up to the next line that begins at the first column)
// is blank or indented further. A line of another shape gives nullopt.
struct StepLines {
    std::size_t value;  // just after the key's colon
    std::size_t end;    // where the steps' lines end
    std::vector<std::string_view> entries;
};

std::optional<StepLines> step_lines(std::string_view text) {
    constexpr std::string_view kKey = "steps:\n";
    std::size_t at = text.starts_with(kKey) ? 0 : text.find("\nsteps:\n");
    if (at == std::string_view::npos) return std::nullopt;
    if (at != 0) ++at;
    StepLines out;
    out.value = at + kKey.size() - 1;
    std::size_t indent = 0;
    std::size_t entry = 0;
    std::size_t pos = at + kKey.size();
    while (pos < text.size()) {
        const std::size_t line_end = text.find('\n', pos);
        if (line_end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(pos, line_end - pos);
        const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
        if (spaces == 0 && !line.empty()) break;
        if (spaces == line.size()) {
            // A blank line belongs to the entry before it; none stands before the first.
            if (indent == 0) return std::nullopt;
        } else if (indent == 0 || spaces == indent) {
            if (line[spaces] != '-' || (spaces + 1 < line.size() && line[spaces + 1] != ' '))
                return std::nullopt;
            if (indent != 0) out.entries.push_back(text.substr(entry, pos - entry));
            indent = spaces;
            entry = pos;
        } else if (spaces < indent) {
            return std::nullopt;
        }
        pos = line_end + 1;
    }
    if (indent == 0) return std::nullopt;
    out.entries.push_back(text.substr(entry, pos - entry));
    out.end = pos;
    return out;
}

// Entries' lines read in one pass, one after another as a block sequence standing where the
// document's steps stand: the k-th step must begin within the k-th entry's lines. An entry whose
// lines ended inside a quoted scalar or a flow collection would take the next entry's "- " into
// it, and the next step would begin past that entry's lines, or not at all.
std::vector<models::RunbookStep> read_entries(const std::vector<std::string_view>& entries) {
    std::string joined;
    std::vector<std::size_t> starts;
    starts.reserve(entries.size() + 1);
    for (const std::string_view entry : entries) {
        starts.push_back(joined.size());
        joined.append(entry);
    }
    starts.push_back(joined.size());
    Events ev(joined, 1);
    if (ev.next() != FYET_STREAM_START || ev.next() != FYET_DOCUMENT_START ||
        ev.next() != FYET_SEQUENCE_START || !ev.block())
        unsure();
    std::vector<models::RunbookStep> steps;
    steps.reserve(entries.size());
    while (ev.next() != FYET_SEQUENCE_END) {
        const std::size_t k = steps.size();
        if (k >= entries.size()) unsure();
        const std::size_t at = ev.start();
        if (at < starts[k] || at >= starts[k + 1]) unsure();
        read(ev, steps.emplace_back());
    }
    if (steps.size() != entries.size() || ev.next() != FYET_DOCUMENT_END ||
        ev.next() != FYET_STREAM_END)
        unsure();
    return steps;
}

// The steps read from each entry's exact lines: a save of a one-line change reads only the step
// it changed (the memo is that of runbooks/text_memo.hpp, keyed by the lines themselves).
runbooks::TextMemo<models::RunbookStep>& read_steps() {
    static runbooks::TextMemo<models::RunbookStep> memo{16384, std::size_t{8} << 20};
    return memo;
}

}  // namespace

std::optional<RunbookSpec> read_by_steps(std::string_view text) {
    if (!text.ends_with('\n') || !plain_text(text)) return std::nullopt;
    const auto lines = step_lines(text);
    if (!lines) return std::nullopt;
    try {
        // The document with an empty sequence in place of the steps' lines, read first: it is
        // short, and what it refuses makes reading the steps pointless.
        std::string rest;
        rest.reserve(lines->value + 4 + (text.size() - lines->end));
        rest.append(text.substr(0, lines->value));
        rest.append(" []\n");
        rest.append(text.substr(lines->end));
        const StepsApart apart{lines->value + 1};
        RunbookSpec spec;
        {
            Events ev(rest);
            if (ev.next() != FYET_STREAM_START) return std::nullopt;
            if (ev.next() != FYET_DOCUMENT_START) return std::nullopt;
            spec = read_document(ev, &apart);
            if (ev.next() != FYET_DOCUMENT_END) return std::nullopt;
            if (ev.next() != FYET_STREAM_END) return std::nullopt;
        }
        auto& memo = read_steps();
        spec.steps.resize(lines->entries.size());
        std::vector<std::string_view> unknown;
        std::vector<std::size_t> unknown_at;
        for (std::size_t i = 0; i < lines->entries.size(); ++i) {
            if (auto known = memo.find(lines->entries[i])) {
                spec.steps[i] = std::move(*known);
            } else {
                unknown.push_back(lines->entries[i]);
                unknown_at.push_back(i);
            }
        }
        if (!unknown.empty()) {
            auto read = read_entries(unknown);
            for (std::size_t k = 0; k < read.size(); ++k) {
                memo.put(unknown[k], read[k]);
                spec.steps[unknown_at[k]] = std::move(read[k]);
            }
        }
        return spec;
    } catch (const Unsure&) {
        return std::nullopt;
    }
}

std::optional<RunbookSpec> read_clean(std::string_view text) {
    if (!plain_text(text)) return std::nullopt;
    try {
        Events ev(text);
        if (ev.next() != FYET_STREAM_START) return std::nullopt;
        if (ev.next() != FYET_DOCUMENT_START) return std::nullopt;
        RunbookSpec spec = read_document(ev);
        if (ev.next() != FYET_DOCUMENT_END) return std::nullopt;
        if (ev.next() != FYET_STREAM_END) return std::nullopt;
        return spec;
    } catch (const Unsure&) {
        return std::nullopt;
    }
}

}  // namespace klv::runbook_runner
