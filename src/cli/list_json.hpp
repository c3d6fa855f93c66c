#pragma once
// The text of `kelvantrim list --json`, written straight from the database's rows: the same bytes
// as nlohmann's dump(-1, ' ', false, error_handler_t::replace) of an array of objects with the keys
// environment, group, host, id, name, port, protocols, tags and username, in that (sorted) order,
// followed by a newline.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/rows/servers.hpp"

namespace klv::cli {

// Appends the text as a JSON string with its quotes: '"', '\\' and the C0 controls escaped
// (\b \t \n \f \r by name, the others as \u00xx), every other character as it is, and every
// maximal ill-formed UTF-8 subpart written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Text written at its end through a pointer, in one private mapping of its own. A listing of
// thousands of servers fills megabytes at once: the mapping asks the kernel for huge pages where
// the system offers them on request, which takes one page fault per 2 MiB instead of one per
// 4 KiB (a good part of such a listing's time); without them it takes small pages as any memory.
class MappedText {
  public:
    MappedText() = default;
    MappedText(MappedText&& other) noexcept;
    MappedText& operator=(MappedText&& other) noexcept;
    ~MappedText();

    // Room for `n` more bytes at the end, valid until the next call; throws std::bad_alloc.
    char* room(std::size_t n);
    // The text now ends at `end`, which lies in the last room given.
    void end_at(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
    void reserve(std::size_t n) { (void)room(n); }

    std::size_t size() const { return size_; }
    std::string_view view(std::size_t begin, std::size_t end) const {
        return {data_ + begin, end - begin};
    }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The listing of a database's servers: each row is rendered as it is read (nothing of it is
// decoded into a record of its own first), and the entries are put in the listing's order once
// the last row is in.
class JsonListing {
  public:
    // Fails as database::list_server_summaries does.
    static Result<JsonListing> read(database::Connection& c);

    std::size_t size() const { return ends_.size(); }

    // Hands the text to `write` in pieces of some tens of kilobytes.
    void write(const std::function<void(std::string_view)>& write) const;

  private:
    MappedText entries_;             // every entry, back to back in the table's order
    std::vector<std::size_t> ends_;  // where each ends in entries_
    std::vector<std::uint32_t> order_;
};

}  // namespace klv::cli
