#pragma once
// Small text rules shared by the import readers. Texts are UTF-8; a malformed byte counts as one
// U+FFFD, which is no white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace klv::commands::servers::inventory_import::text {

// Unicode White_Space trimming, shared with every other text reader.
using utf8::is_blank;
using utf8::trim;
using utf8::trim_start;
using utf8::white_space_at;

// Full Unicode lower case (root locale).
std::string lower(std::string_view s);

// The lines of `s` split at line feeds, a carriage return at the end of each dropped; a final
// line feed ends the last line rather than starting an empty one. Read one at a time, so that a
// file of many short lines costs no list of them.
class Lines {
  public:
    class iterator {
      public:
        iterator(std::string_view rest, bool done) : rest_(rest), done_(done) { advance(); }
        std::string_view operator*() const { return line_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const iterator& other) const { return ended_ == other.ended_; }

      private:
        void advance() {
            if (done_) {
                ended_ = true;
                return;
            }
            const std::size_t end = rest_.find('\n');
            if (end == std::string_view::npos) {
                line_ = rest_;
                done_ = true;
                if (line_.empty()) ended_ = true;
            } else {
                line_ = rest_.substr(0, end);
                rest_.remove_prefix(end + 1);
                if (rest_.empty()) done_ = true;
            }
            if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
        }

        std::string_view rest_;
        std::string_view line_;
        bool done_ = false;
        bool ended_ = false;
    };

    explicit Lines(std::string_view s) : s_(s) {}
    iterator begin() const { return iterator(s_, s_.empty()); }
    iterator end() const { return iterator({}, true); }

  private:
    std::string_view s_;
};

inline Lines lines(std::string_view s) {
    return Lines(s);
}

// The value of a digit in base 10 or 16 (either letter case), or -1.
int digit_value(char c, int base);
// An unsigned number in base 10 or 16 with an optional leading '+' and nothing else, at most
// `max`; none for an empty text, any other character or a larger value.
std::optional<std::uint64_t> unsigned_number(std::string_view s, int base, std::uint64_t max);

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace klv::commands::servers::inventory_import::text
