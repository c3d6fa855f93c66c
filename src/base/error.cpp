#include "base/error.hpp"

#include <cstring>

namespace klv {

Error Error::from_errno(std::string context, int code) {
    Error e;
    e.links_.push_back({std::move(context), {}, 0});
    e.links_.push_back({std::strerror(code), "errno", code});
    return e;
}

Error Error::from_error_code(std::string context, std::error_code ec) {
    Error e;
    e.links_.push_back({std::move(context), {}, 0});
    std::string domain =
        ec.category() == std::generic_category() || ec.category() == std::system_category()
            ? "errno"
            : ec.category().name();
    e.links_.push_back({ec.message(), std::move(domain), ec.value()});
    return e;
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    links_.insert(links_.begin(), Link{std::move(outer), {}, 0});
    return std::move(*this);
}

const Error::Link* Error::find(std::string_view domain) const {
    for (const Link& l : links_)
        if (l.domain == domain) return &l;
    return nullptr;
}

std::string Error::display() const {
    std::string out;
    for (const Link& l : links_) {
        if (!out.empty()) out += ": ";
        out += l.message;
    }
    return out;
}

}  // namespace klv
