// The recorder's filters work on whole runs of text at a time. This test holds them to a small
// copy of the straightforward form, which decodes and looks at one character at a time: over a
// corpus of terminal output (colour listings, characters and escape sequences cut between
// chunks, secret prompts and what follows them, registered secrets cut between chunks, invalid
// bytes) and many ways of cutting it into chunks, the recording must hold exactly the event lines
// the reference writes, and the prompt guard must agree with the reference after every chunk.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "read_back.hpp"
#include "recording/format.hpp"
#include "recording/recorder.hpp"
#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

namespace fs = std::filesystem;

// ---- The reference: one character at a time -----------------------------------------------------
namespace reference {

class Escape {
  public:
    enum class State { kGround, kEscape, kIntermediate, kCsi, kOsc, kOscEscape };
    void step(char32_t c) {
        switch (state_) {
            case State::kGround:
                if (c == 0x1B) state_ = State::kEscape;
                return;
            case State::kEscape:
                if (c == '[')
                    state_ = State::kCsi;
                else if (c == ']')
                    state_ = State::kOsc;
                else if (c >= 0x20 && c <= 0x2F)
                    state_ = State::kIntermediate;
                else
                    state_ = State::kGround;
                return;
            case State::kIntermediate:
                state_ = State::kGround;
                return;
            case State::kCsi:
                if (c >= 0x40 && c <= 0x7E) state_ = State::kGround;
                return;
            case State::kOsc:
                if (c == 0x07)
                    state_ = State::kGround;
                else if (c == 0x1B)
                    state_ = State::kOscEscape;
                return;
            case State::kOscEscape:
                state_ = c == '\\' ? State::kGround : State::kOsc;
                return;
        }
    }
    bool ground() const { return state_ == State::kGround; }
    void reset() { state_ = State::kGround; }

  private:
    State state_ = State::kGround;
};

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::size_t expected_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool is_incomplete_sequence(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t need = expected_length(lead);
    if (need == 0 || tail.size() >= need) return false;
    for (std::size_t k = 1; k < tail.size(); ++k) {
        const auto b = static_cast<unsigned char>(tail[k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) return false;
    }
    return true;
}

std::string decode_chunk(std::string& pending, std::string_view chunk) {
    std::string bytes = std::move(pending);
    bytes.append(chunk);
    pending.clear();
    std::string text;
    const std::string_view all(bytes);
    for (std::size_t i = 0; i < all.size();) {
        const std::size_t len = utf8::sequence_length(all, i);
        if (len > 0) {
            text.append(all, i, len);
            i += len;
            continue;
        }
        if (all.size() - i < 4 && is_incomplete_sequence(all.substr(i))) {
            pending.assign(all.substr(i));
            break;
        }
        std::size_t bad = 0;
        utf8::decode_at(all, i, bad);
        utf8::append(text, utf8::kReplacement);
        i += bad == 0 ? 1 : bad;
    }
    return text;
}

class PromptGuard {
  public:
    std::string filter(std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            const char32_t c = utf8::next_scalar(text, i);
            if (hidden_) {
                if (c == '\r' || c == '\n') {
                    hidden_ = false;
                    escape_.reset();
                    line_.clear();
                    out.append(text, start, i - start);
                }
                continue;
            }
            out.append(text, start, i - start);
            const bool was_ground = escape_.ground();
            escape_.step(c);
            if (!was_ground || !escape_.ground()) continue;
            if (c == 0x08) {
                if (!line_.empty()) line_.pop_back();
            } else if (c == '\r' || c == '\n') {
                line_.clear();
            } else if (!is_control(c)) {
                line_.push_back(c);
                if (line_.size() > 256) line_.erase(0, line_.size() - 256);
            }
        }
        if (!hidden_ && !line_.empty()) {
            std::string line;
            for (const char32_t c : line_)
                utf8::append(line, c);
            hidden_ = is_secret_prompt(line);
        }
        return out;
    }
    bool hidden() const { return hidden_; }

  private:
    std::u32string line_;
    bool hidden_ = false;
    Escape escape_;
};

class TextRedactor {
  public:
    std::string push(std::string_view text) {
        std::string joined = std::move(tail_);
        tail_.clear();
        joined.append(text);
        if (joined.empty()) return {};
        std::string redacted = redaction::redact_now(joined);
        const std::size_t k = redaction::partial_secret_suffix_len(redacted);
        tail_.assign(redacted, redacted.size() - k, k);
        redacted.resize(redacted.size() - k);
        return redacted;
    }
    std::string take_rest() {
        std::string rest = tail_.empty() ? std::string() : redaction::redact(tail_);
        tail_.clear();
        return rest;
    }

  private:
    std::string tail_;
};

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The event lines of one session after their time: `,"o","<data>"]`.
struct Session {
    std::vector<std::string> lines;
    std::string output;  // the data of every event, joined

    void event(const std::string& data) {
        if (data.empty()) return;
        std::string line = ",\"o\",";
        append_json_string(line, data);
        lines.push_back(line + "]");
        output += data;
    }
    void chunk(std::string_view bytes) {
        event(redactor.push(guard.filter(decode_chunk(pending, bytes))));
    }
    void finish() {
        std::string text = guard.filter(utf8::to_lossy(pending));
        text = redactor.push(text);
        event(text + redactor.take_rest());
    }

    std::string pending;
    PromptGuard guard;
    TextRedactor redactor;
};

}  // namespace reference

// ---- The corpus ---------------------------------------------------------------------------------

const std::string kSecret = "s3cr3t-value";
const std::string kUtf8Secret = "p\xc3\xa4ss-\xe6\x97\xa5\xe8\xaa\x8c-key";

// A listing as `ls -l --color` prints it through a terminal: bold, 256-colour and true-colour
// names, some of them not ASCII, each line ended by CR LF.
std::string colour_listing(int lines) {
    std::string out;
    for (int i = 1; i <= lines; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 6) {
            case 0:
                out += "drwxr-xr-x  2 root root 4096 Dec 27 12:0" + std::to_string(i % 10) +
                       " \x1b[01;34mdir-" + n + "\x1b[0m\r\n";
                break;
            case 1:
                out += "-rwxr-xr-x  1 root root  812 Dec 27 12:31 \x1b[01;32mrun-" + n +
                       ".sh\x1b[0m\r\n";
                break;
            case 2:
                out += "lrwxrwxrwx  1 root root   11 Dec 27 12:31 \x1b[01;36mlink-" + n +
                       "\x1b[0m -> \x1b[01;34mtarget\x1b[0m\r\n";
                break;
            case 3:
                out += "-rw-r--r--  1 root root 9999 Dec 27 12:31 \x1b[38;5;" +
                       std::to_string(16 + i) + "mphoto-\xc3\xa9t\xc3\xa9-" + n + ".png\x1b[0m\r\n";
                break;
            case 4:
                out += "-rw-r--r--  1 root root   77 Dec 27 12:31 \x1b[38;2;1;" + n +
                       ";3m\xe6\x97\xa5\xe8\xaa\x8c-" + n + ".md\x1b[0m \xf0\x9f\x93\x81\r\n";
                break;
            default:
                out +=
                    "total 48\r\n\x1b]0;root@box: ~\x07\x1b[?2004h\x1b[01;32mroot@box\x1b[00m:~# ";
                break;
        }
    }
    return out;
}

// Text made of tokens that matter to the filters, in a seeded random order.
std::string mixed(std::uint32_t seed, std::size_t tokens) {
    static const std::vector<std::string> kTokens = {
        "Password: ",
        "[sudo] password for admin: ",
        "Enter PIN:  ",
        "token:\t",
        "Verification code: ",
        "\xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac: ",
        "Passphrase",
        ": ",
        ":",
        " ",
        "\xc2\xa0",
        "\xe3\x80\x80",
        "hunter2",
        "****",
        "\r",
        "\n",
        "\r\n",
        "\b",
        "\x7f",
        "\t",
        "\x01",
        "\x1b[01;31m",
        "\x1b[0m",
        "\x1b[2A",
        "\x1b[1\r2m",
        "\x1b]0;Password: \x07",
        "\x1b]2;line\nfeed\x1b\\",
        "\x1b]0;esc\x1bxstill title\x07",
        "\x1b(B",
        "\x1b(\xc3\xa9",
        "\x1b\xe6\x97\xa5",
        "\x1b",
        "\x1b[",
        "\x1b]",
        "\xc2\x85",
        "\xc2\x9b",
        "caf\xc3\xa9",
        "\xe6\x97\xa5\xe8\xaa\x8c",
        "\xf0\x9f\x98\x80",
        "\xff",
        "\xc3",
        "\xe2\x82",
        "\xf0\x9f\x98",
        "\xed\xa0\x80",
        "\xe0\x80\xaf",
        "\xc0\xaf",
        "\"quoted\\",
        "\f",
        kSecret,
        kSecret.substr(0, 5),
        kUtf8Secret,
        kUtf8Secret.substr(0, 9),
        std::string(300, 'x'),
        std::string(40, '\b'),
        "plain words of output ",
    };
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, kTokens.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < tokens; ++i)
        out += kTokens[pick(random)];
    return out;
}

struct Text {
    std::string name;
    std::string bytes;
};

std::vector<Text> corpus() {
    std::vector<Text> texts = {
        {"a colour listing", colour_listing(60)},
        {"sudo hides what follows its prompt",
         "$ sudo ls\r\n[sudo] password for admin: ****\r\nok\r\n"},
        {"a prompt then text in its chunk", "Password: ok more\r\n"},
        {"colour inside the prompt word", "\x1b[1;31mPass\x1b[0mword: hunter2\rdone\n"},
        {"a title before the prompt", "\x1b]0;box\x07Passphrase: x\ny"},
        {"a prompt inside a title is no prompt", "\x1b]0;Password: \x07typed\r\n"},
        {"a line feed inside a title does not end the line",
         "Password\x1b]0;a\nb\x07: secret-typed\r\n"},
        {"a carriage return inside a control sequence", "Password: \x1b[1\r2mtyped\r\nafter"},
        {"a character after ESC belongs to the sequence", "\x1b\xc3\xa9Password: x\r\n"},
        {"backspace edits the visible line", "Passwordx\b: typed\rok\n"},
        {"a line longer than the prompt memory", std::string(300, 'x') + "Password: typed\r\n" +
                                                     "Password" + std::string(260, 'y') +
                                                     std::string(260, '\b') + ": not hidden\r\n"},
        {"characters beyond ASCII in a long line",
         [] {
             std::string s;
             for (int i = 0; i < 300; ++i)
                 s += "\xe6\x97\xa5";
             return s + "Password: hidden\n" + std::string(250, '\b') + "tail";
         }()},
        {"C1 controls and DEL are not visible", "Pass\xc2\x85word\x7f: typed\r\n\xc2\x9b"},
        {"a prompt at the very end", "login ok\r\nEnter PIN:  "},
        {"invalid and cut sequences",
         "a\xff"
         "b\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80 end \xe2\x82"},
        {"secrets in the output", "key=" + kSecret + " and " + kUtf8Secret + " and " +
                                      kSecret.substr(0, 6) + "\r\n" + kSecret + kSecret},
        {"a secret at the very end", "value: " + kSecret},
        {"the beginning of a secret at the very end", "value: " + kUtf8Secret.substr(0, 8)},
        {"JSON escapes", std::string("quote \" backslash \\ \x01\x02\t\b\f nul:") + '\0' + "end"},
    };
    for (std::uint32_t seed = 1; seed <= 12; ++seed)
        texts.push_back({"mixed tokens, seed " + std::to_string(seed), mixed(seed, 120)});
    return texts;
}

// Ways of cutting a text into chunks: whole, in pieces of a fixed size, every cut into two for a
// short text, and seeded random cuts.
std::vector<std::vector<std::string>> chunkings(const std::string& text, std::uint32_t seed) {
    std::vector<std::vector<std::string>> out;
    auto fixed = [&](std::size_t size) {
        std::vector<std::string> c;
        for (std::size_t at = 0; at < text.size(); at += size)
            c.push_back(text.substr(at, size));
        out.push_back(std::move(c));
    };
    out.push_back({text});
    for (const std::size_t size : {1, 2, 3, 5, 7, 13, 64, 4096})
        fixed(size);
    if (text.size() <= 80)
        for (std::size_t cut = 1; cut < text.size(); ++cut)
            out.push_back({text.substr(0, cut), text.substr(cut)});
    std::mt19937 random(seed);
    for (int n = 0; n < 8; ++n) {
        std::uniform_int_distribution<std::size_t> size(1, n % 2 == 0 ? 9 : 700);
        std::vector<std::string> c;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t k = size(random);
            c.push_back(text.substr(at, k));
            at += k;
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string describe(const std::vector<std::string>& chunks) {
    std::string sizes;
    for (const auto& c : chunks)
        sizes += std::to_string(c.size()) + " ";
    return "chunks of " + sizes;
}

class RecorderEquivalence : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        redaction::register_secret(kSecret);
        redaction::register_secret(kUtf8Secret);
    }
    void TearDown() override { redaction::testing::reset(); }

    // Records the chunks in a new session; the event lines of its one part after their times.
    std::vector<std::string> record(const std::vector<std::string>& chunks, fs::path* kept) {
        Slot slot(80, 24);
        auto r = Recorder::start(folder, {.session_id = "local-1:a", .kind = "local"}, 80, 24);
        EXPECT_TRUE(r) << r.error().display();
        if (!r) return {};
        {
            std::lock_guard lock(slot.recorder_lock);
            slot.recorder = std::move(*r);
        }
        for (const auto& c : chunks)
            record_output(slot, c);
        const auto finished = finish_slot(slot);
        std::vector<std::string> lines;
        if (!finished || !finished->kept) return lines;
        const fs::path path = recording_path(folder, finished->id);
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            const auto comma = line.find(',');
            lines.push_back(comma == std::string::npos ? line : line.substr(comma));
        }
        if (kept != nullptr)
            *kept = path;
        else
            fs::remove(path);
        return lines;
    }

    test::TempDir dir;
    fs::path folder = dir / "recordings";
};

TEST_F(RecorderEquivalence, TheRecordingHoldsTheReferenceEventsInEveryChunking) {
    const auto texts = corpus();
    std::uint32_t seed = 100;
    for (const auto& text : texts) {
        for (const auto& chunks : chunkings(text.bytes, ++seed)) {
            reference::Session want;
            for (const auto& c : chunks)
                want.chunk(c);
            want.finish();
            const auto got = record(chunks, nullptr);
            ASSERT_EQ(got, want.lines) << text.name << ", " << describe(chunks);
        }
    }
}

TEST_F(RecorderEquivalence, ThePromptGuardAgreesWithTheReferenceAfterEveryChunk) {
    std::uint32_t seed = 500;
    for (const auto& text : corpus()) {
        const std::string valid = utf8::to_lossy(text.bytes);
        for (const auto& chunks : chunkings(valid, ++seed)) {
            // Cuts inside a character are the decoder's to mend; the guard gets whole ones.
            std::vector<std::string> whole;
            std::string carry;
            for (const auto& c : chunks) {
                carry += c;
                const std::size_t keep = utf8::incomplete_tail(carry);
                whole.push_back(carry.substr(0, carry.size() - keep));
                carry.erase(0, carry.size() - keep);
            }
            reference::PromptGuard want;
            PromptGuard got;
            for (std::size_t i = 0; i < whole.size(); ++i) {
                ASSERT_EQ(std::string(got.filter(whole[i])), want.filter(whole[i]))
                    << text.name << ", chunk " << i << " of " << describe(chunks);
                ASSERT_EQ(got.hidden(), want.hidden())
                    << text.name << ", chunk " << i << " of " << describe(chunks);
            }
        }
    }
}

// The same recording read by asciinema and Python's json: the output they see is the
// reference's, with no registered secret in it.
TEST_F(RecorderEquivalence, OtherReadersSeeTheReferenceOutput) {
    std::string all;
    for (const auto& text : corpus())
        all += text.bytes;
    const auto chunks = chunkings(all, 7).back();
    reference::Session want;
    for (const auto& c : chunks)
        want.chunk(c);
    want.finish();
    fs::path path;
    ASSERT_EQ(record(chunks, &path), want.lines);
    const auto got = read_back(path);
    std::string output;
    for (const auto& [t, code, data] : got.events)
        output += data;
    EXPECT_EQ(output, want.output);
    EXPECT_EQ(got.cat, want.output);
    EXPECT_EQ(want.output.find(kSecret), std::string::npos);
    EXPECT_EQ(want.output.find(kUtf8Secret), std::string::npos);
    EXPECT_NE(want.output.find(redaction::kMask), std::string::npos);
}

}  // namespace
}  // namespace klv::session_recording
