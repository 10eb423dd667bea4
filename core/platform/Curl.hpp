#pragma once

#include <curl/curl.h>

namespace pralo {

// libcurl's process-wide set-up, done once before the first handle is made. Everything that
// makes curl handles calls this first; it is cheap after the first call.
void initCurlOnce();

// How an exchange may reach its peer.
enum class Route {
    direct,  // never through a proxy, whatever the environment says (the loopback, the viewer)
    tunnel,  // an environment's proxy sees only a CONNECT to the host and port
};

// The options every exchange of the connector sets alike: only `protocols` ("http" or
// "http,https"), no signals, no redirect followed, the route, and the whole exchange within
// `limitMs` milliseconds. False when curl refused one of them.
bool setCommonOptions(CURL* handle, const char* protocols, Route route, long limitMs);

}  // namespace pralo
