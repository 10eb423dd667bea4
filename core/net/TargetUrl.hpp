#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "platform/Result.hpp"
#include "rules/Approval.hpp"

namespace pralo::net {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The handle curl fetches a resource beside the approved manifest with ("manifest", "progress",
// "files/<id>"), set part by part from what the approval kept: its scheme, host and port, and the
// manifest's folder followed by the resource as the path. curl is given no text to parse, so it
// reaches exactly that scheme, host and port; no user, query or fragment is ever set. The path
// goes as the approval judged it, decoded: letters, digits and "-._~" between slashes, with no
// escape left for curl or a server to read another way. Fails with curl's own answer when it
// takes a part for something else (a host holding "@" or ":"), or when the path is not made of
// such segments (one that is empty, a dot segment, or decodes to anything else).
Result<UrlHandle, CURLUcode> targetUrl(const ApprovedManifest& manifest, std::string_view resource);

}  // namespace pralo::net
