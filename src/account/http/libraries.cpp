#include "account/http/libraries.hpp"

#include "base/system_library.hpp"
#include "base/try.hpp"

namespace klv::http::libraries {
namespace {

Result<Curl> load_curl() {
    void* h = KLV_TRY(system_library::open(KLV_CURL_SONAME));
    Curl c{};
    decltype(&::curl_global_init) global_init = nullptr;
    KLV_TRY(system_library::bind(h, "curl_global_init", global_init));
    KLV_TRY(system_library::bind(h, "curl_easy_init", c.easy_init));
    KLV_TRY(system_library::bind(h, "curl_easy_cleanup", c.easy_cleanup));
    KLV_TRY(system_library::bind(h, "curl_easy_setopt", c.easy_setopt));
    KLV_TRY(system_library::bind(h, "curl_easy_perform", c.easy_perform));
    KLV_TRY(system_library::bind(h, "curl_easy_strerror", c.easy_strerror));
    KLV_TRY(system_library::bind(h, "curl_easy_getinfo", c.easy_getinfo));
    KLV_TRY(system_library::bind(h, "curl_share_init", c.share_init));
    KLV_TRY(system_library::bind(h, "curl_share_setopt", c.share_setopt));
    KLV_TRY(system_library::bind(h, "curl_share_cleanup", c.share_cleanup));
    KLV_TRY(system_library::bind(h, "curl_slist_append", c.slist_append));
    KLV_TRY(system_library::bind(h, "curl_slist_free_all", c.slist_free_all));
    KLV_TRY(system_library::bind(h, "curl_url", c.url));
    KLV_TRY(system_library::bind(h, "curl_url_set", c.url_set));
    KLV_TRY(system_library::bind(h, "curl_url_get", c.url_get));
    KLV_TRY(system_library::bind(h, "curl_url_cleanup", c.url_cleanup));
    KLV_TRY(system_library::bind(h, "curl_free", c.free));
    // Once, before any handle exists (libcurl's rule for a program with threads).
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("curl_global_init failed");
    return c;
}

Result<Idn2> load_idn2() {
    void* h = KLV_TRY(system_library::open(KLV_IDN2_SONAME));
    Idn2 i{};
    KLV_TRY(system_library::bind(h, "idn2_to_ascii_8z", i.to_ascii_8z));
    KLV_TRY(system_library::bind(h, "idn2_free", i.free));
    return i;
}

}  // namespace

const Result<Curl>& curl() {
    static const Result<Curl> loaded = [] {
        auto c = load_curl();
        if (!c) return Result<Curl>(std::unexpected(c.error().context("loading libcurl")));
        return c;
    }();
    return loaded;
}

const Result<Idn2>& idn2() {
    static const Result<Idn2> loaded = [] {
        auto i = load_idn2();
        if (!i) return Result<Idn2>(std::unexpected(i.error().context("loading libidn2")));
        return i;
    }();
    return loaded;
}

}  // namespace klv::http::libraries
