/*
 * Prepares libcurl for the process and gives a handle its shared limits, reporting any refused
 * option through one combined result.
 */
#include "platform/Curl.hpp"

#include <mutex>

namespace pralo {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool setCommonOptions(CURL* handle, const char* protocols, Route route, long limitMs) {
    bool set = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
    // Unlike &&, this operator still evaluates its right side after a refusal, so the remaining
    // options are set even when the result is already false.
    set &= curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    if (route == Route::direct) {
        // An empty name overrides the environment's proxy variables.
        set &= curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK;
    } else {
        set &= curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK;
    }
    set &= curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs) == CURLE_OK;
    return set;
}

}  // namespace pralo
