// libcurl, loaded the first time it is used instead of when the program starts.
//
// Linked directly, libcurl and the twenty-odd libraries it needs (TLS, Kerberos, LDAP, SSH, RTMP...) are mapped,
// relocated and initialised before main: about 23 ms of every start, measured beside the bare WebKitGTK host,
// though nothing uses them until the first request, which runs on a worker thread after the window is up. This
// file defines the libcurl functions the program calls; each one loads libcurl.so.4 once (thread-safe) and
// forwards to it. The callers and their headers are unchanged. When the library cannot be loaded, every call
// fails the way libcurl itself reports a failure (no handle, CURLE_FAILED_INIT, ...) and the error text names
// the loader's reason.
//
// The variadic setters carry exactly one argument, whose type libcurl derives from the option's number range;
// they read it the same way and pass it on.
#define CURL_DISABLE_TYPECHECK 1  // the type-checking macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdarg>
#include <mutex>
#include <string>

// The setters' last named parameter is an enumeration, as in libcurl's own definitions; clang warns of that.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

struct Library {
    bool loaded = false;
    std::string failure;  // "libcurl could not be loaded: <why>"
#define TARNEL_CURL_FUNCTIONS(X)                                                                              \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)        \
    X(curl_easy_perform) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url)         \
    X(curl_url_cleanup) X(curl_url_set) X(curl_url_get) X(curl_free) X(curl_strequal) X(curl_share_init)        \
    X(curl_share_cleanup) X(curl_share_setopt) X(curl_multi_init) X(curl_multi_add_handle)                      \
    X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read)               \
    X(curl_multi_cleanup)
#define TARNEL_CURL_POINTER(name) decltype(&::name) name = nullptr;
    TARNEL_CURL_FUNCTIONS(TARNEL_CURL_POINTER)
#undef TARNEL_CURL_POINTER
};

const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            lib.failure = std::string("libcurl could not be loaded: ") + (why ? why : "unknown reason");
            return;
        }
        bool all = true;
#define TARNEL_CURL_RESOLVE(name)                                                   \
    lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name));        \
    if (!lib.name) {                                                                \
        all = false;                                                                \
        lib.failure = "libcurl could not be loaded: it has no " #name;              \
    }
        TARNEL_CURL_FUNCTIONS(TARNEL_CURL_RESOLVE)
#undef TARNEL_CURL_RESOLVE
        lib.loaded = all;
    });
    return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const Library& l = library();
    return l.loaded ? l.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const Library& l = library();
    return l.loaded ? l.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    const Library& l = library();
    if (l.loaded) l.curl_easy_cleanup(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Library& l = library();
    if (!l.loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = l.curl_easy_setopt(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = l.curl_easy_setopt(curl, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = l.curl_easy_setopt(curl, option, va_arg(ap, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = l.curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        result = l.curl_easy_setopt(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return result;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Library& l = library();
    if (!l.loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);  // every kind of information is answered through one pointer
    va_end(ap);
    return l.curl_easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
    const Library& l = library();
    return l.loaded ? l.curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const Library& l = library();
    return l.loaded ? l.curl_easy_strerror(code) : l.failure.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Library& l = library();
    return l.loaded ? l.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    const Library& l = library();
    if (l.loaded) l.curl_slist_free_all(list);
}

CURLU* curl_url() {
    const Library& l = library();
    return l.loaded ? l.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    const Library& l = library();
    if (l.loaded) l.curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    const Library& l = library();
    return l.loaded ? l.curl_url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    const Library& l = library();
    return l.loaded ? l.curl_url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
    const Library& l = library();
    if (l.loaded) l.curl_free(p);
}

int curl_strequal(const char* a, const char* b) {
    const Library& l = library();
    return l.loaded ? l.curl_strequal(a, b) : ::strcasecmp(a, b) == 0;
}

CURLSH* curl_share_init() {
    const Library& l = library();
    return l.loaded ? l.curl_share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    const Library& l = library();
    return l.loaded ? l.curl_share_cleanup(share) : CURLSHE_INVALID;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const Library& l = library();
    if (!l.loaded) return CURLSHE_INVALID;
    va_list ap;
    va_start(ap, option);
    CURLSHcode result;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: result = l.curl_share_setopt(share, option, va_arg(ap, int)); break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC: result = l.curl_share_setopt(share, option, va_arg(ap, void (*)())); break;
        default: result = l.curl_share_setopt(share, option, va_arg(ap, void*)); break;
    }
    va_end(ap);
    return result;
}

CURLM* curl_multi_init() {
    const Library& l = library();
    return l.loaded ? l.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    const Library& l = library();
    return l.loaded ? l.curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    const Library& l = library();
    return l.loaded ? l.curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Library& l = library();
    return l.loaded ? l.curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* numfds) {
    const Library& l = library();
    return l.loaded ? l.curl_multi_poll(multi, extra, count, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const Library& l = library();
    return l.loaded ? l.curl_multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Library& l = library();
    return l.loaded ? l.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

}  // extern "C"
