#pragma once
// libcurl and libidn2, opened on first use (base/system_library.hpp): the network stack (TLS,
// Kerberos, LDAP, SSH2, RTMP and the rest that libcurl brings) loads only in a process that
// parses a URL or makes a request, never at the start of the command line, askpass or relay
// roles.
#include <curl/curl.h>
#include <idn2.h>

#include "base/error.hpp"

namespace klv::http::libraries {

// The functions of libcurl this module calls. curl_global_init has run once when the table is
// handed out.
struct Curl {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// libcurl, loaded and started once; the failure says why it could not be.
const Result<Curl>& curl();

struct Idn2 {
    decltype(&::idn2_to_ascii_8z) to_ascii_8z;
    decltype(&::idn2_free) free;
};

const Result<Idn2>& idn2();

}  // namespace klv::http::libraries
