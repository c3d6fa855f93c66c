#include "account/http/smtp.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "account/http/http.hpp"
#include "account/http/libraries.hpp"
#include "account/http/peer_words.hpp"
#include "base/ascii.hpp"
#include "os/process_group.hpp"

namespace klv::smtp {

namespace {

constexpr std::size_t kLineLimit = 76;
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool needs_encoding(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x7f || b < 0x20;
    });
}

// Encoded words of at most 39 bytes of text each (64 columns), never splitting a character,
// joined by a fold so that no line passes 76 columns after a header name of up to 12.
std::string encoded_words(std::string_view text) {
    constexpr std::size_t kChunk = 39;
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + kChunk);
        // Back up to the start of a character.
        while (end < text.size() && end > at &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?B?" + base64(text.substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

std::string phrase(const Mailbox& m) {
    if (m.display_name.empty()) return m.address;
    if (needs_encoding(m.display_name))
        return encoded_words(m.display_name) + " <" + m.address + ">";
    return canonical(m);
}

std::string header_line(std::string_view name, std::string_view value) {
    return fmt::format("{}: {}\r\n", name, value);
}

}  // namespace

std::string rfc5322_date(std::chrono::system_clock::time_point t) {
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string quoted_printable(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl == std::string_view::npos && line.empty()) break;
        std::string encoded_line;
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto b = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            std::string piece;
            if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last))
                piece = std::string(1, static_cast<char>(b));
            else
                piece = fmt::format("={:02X}", b);
            // A soft break keeps every line, its "=" included, within 76 columns.
            if (column + piece.size() > kLineLimit - 1) {
                encoded_line += "=\r\n";
                column = 0;
            }
            encoded_line += piece;
            column += piece.size();
        }
        out += encoded_line + "\r\n";
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string build(const Message& m, std::chrono::system_clock::time_point now,
                  std::string_view message_id) {
    std::string out;
    out += header_line("From", phrase(m.from));
    out += header_line("Subject", needs_encoding(m.subject) ? encoded_words(m.subject) : m.subject);
    out += header_line("Content-Type", "text/plain; charset=utf-8");
    std::string to;
    for (std::size_t i = 0; i < m.to.size(); ++i) {
        if (i) to += ",\r\n ";
        to += phrase(m.to[i]);
    }
    out += header_line("To", to);
    out += header_line("Content-Transfer-Encoding", "quoted-printable");
    out += header_line("Date", rfc5322_date(now));
    out += header_line("MIME-Version", "1.0");
    out += header_line("Message-ID", fmt::format("<{}>", message_id));
    out += "\r\n";
    out += quoted_printable(m.body);
    return out;
}

namespace {

struct Exchange {
    std::string_view data;
    std::size_t sent = 0;
    bool want_login = false;
    bool auth_offered = false;
    bool refused_for_no_login = false;
    std::string last_reply;  // the server's latest reply line, for a refusal's text
    child_cancel::Flag cancel;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = std::min(size * count, ex->data.size() - ex->sent);
    std::copy_n(ex->data.data() + ex->sent, n, buffer);
    ex->sent += n;
    return n;
}

// Reads the server's EHLO reply for its AUTH line; a new EHLO (after STARTTLS) starts over.
// The lines sent are never kept: they carry the login.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT && ascii::istarts_with(text, "EHLO")) ex->auth_offered = false;
    if (type != CURLINFO_HEADER_IN) return 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) ex->last_reply = std::string(line.substr(0, 512));
        if (line.size() > 4 && line.starts_with("250")) {
            const std::string_view keyword = line.substr(4);
            if (ascii::istarts_with(keyword, "AUTH") &&
                (keyword.size() == 4 || keyword[4] == ' ' || keyword[4] == '='))
                ex->auth_offered = true;
        }
        at = end + 1;
    }
    return 0;
}

// Runs once the connection is set up (greeting, STARTTLS, login) and before MAIL FROM.
int on_prerequest(void* user, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->want_login && !ex->auth_offered) {
        ex->refused_for_no_login = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->cancel->load() ? 1 : 0;
}

}  // namespace

std::expected<void, std::string> send(const Transport& t, const Message& message,
                                      std::string_view built) {
    const auto& loaded = http::libraries::curl();
    if (!loaded) return std::unexpected(loaded.error().message());
    const auto& lib = *loaded;
    CURL* h = lib.easy_init();
    if (!h) return std::unexpected(std::string("out of memory"));
    curl_slist* recipients = nullptr;
    struct Cleanup {
        const http::libraries::Curl& lib;
        CURL* h;
        curl_slist*& list;
        ~Cleanup() {
            lib.slist_free_all(list);
            lib.easy_cleanup(h);
        }
    } cleanup{lib, h, recipients};
    for (const auto& m : message.to) {
        curl_slist* grown = lib.slist_append(recipients, fmt::format("<{}>", m.address).c_str());
        if (!grown) return std::unexpected(std::string("out of memory"));
        recipients = grown;
    }
    const bool login = t.username && !t.username->empty() && t.password;
    Exchange ex{.data = built, .want_login = login, .cancel = child_cancel::make_flag()};
    auto registration = child_cancel::register_flag(ex.cancel);

    const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    const bool implicit = t.security == Security::tls;
    const std::string url =
        fmt::format("{}://{}:{}/localhost", implicit ? "smtps" : "smtp", host, t.port);
    const std::string from = fmt::format("<{}>", message.from.address);
    char error_text[CURL_ERROR_SIZE] = {};
    const auto setopt = lib.easy_setopt;
    setopt(h, CURLOPT_URL, url.c_str());
    setopt(h, CURLOPT_PROTOCOLS_STR, implicit ? "smtps" : "smtp");
    setopt(h, CURLOPT_NOPROXY, "*");
    if (!implicit) setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto roots = http::trust_roots_pem();
    curl_blob blob{};
    if (roots) {
        blob.data = const_cast<char*>(roots->data());
        blob.len = roots->size();
        blob.flags = CURL_BLOB_NOCOPY;
        setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        setopt(h, CURLOPT_CAPATH, nullptr);
    }
    setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_timeout.count()));
    setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total_timeout.count()));
    setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(h, CURLOPT_LOW_SPEED_TIME,
           static_cast<long>(std::max<std::int64_t>(
               1, std::chrono::duration_cast<std::chrono::seconds>(t.stall_timeout).count())));
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (login) {
        setopt(h, CURLOPT_USERNAME, t.username->c_str());
        setopt(h, CURLOPT_PASSWORD, t.password->c_str());
        setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
    setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    setopt(h, CURLOPT_MAIL_RCPT, recipients);
    setopt(h, CURLOPT_UPLOAD, 1L);
    setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(built.size()));
    setopt(h, CURLOPT_READFUNCTION, on_read);
    setopt(h, CURLOPT_READDATA, &ex);
    setopt(h, CURLOPT_VERBOSE, 1L);
    setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    setopt(h, CURLOPT_DEBUGDATA, &ex);
    setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
    setopt(h, CURLOPT_PREREQDATA, &ex);
    setopt(h, CURLOPT_NOPROGRESS, 0L);
    setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    setopt(h, CURLOPT_XFERINFODATA, &ex);
    setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode done = lib.easy_perform(h);
    if (done == CURLE_OK) return {};
    if (ex.refused_for_no_login) return std::unexpected(std::string(kNoLogin));
    if (done == CURLE_ABORTED_BY_CALLBACK && ex.cancel->load())
        return std::unexpected(std::string("the application is shutting down"));
    std::string detail = error_text[0] != '\0' ? error_text : lib.easy_strerror(done);
    if (auto words = http::peer_words(done, detail, "the mail server")) detail = std::move(*words);
    // curl names the step and the code; the server's own words say why.
    if (!ex.last_reply.empty() && (ex.last_reply[0] == '4' || ex.last_reply[0] == '5'))
        detail += ": " + ex.last_reply;
    return std::unexpected(std::move(detail));
}

}  // namespace klv::smtp
