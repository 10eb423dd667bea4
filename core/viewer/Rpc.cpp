#include "viewer/Rpc.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>

#include "platform/Curl.hpp"
#include "platform/SupportLog.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

namespace {

// The viewer's answers are a few hundred bytes. A parsed document takes about 20 times its text
// in memory, so a hostile answer is stopped at 1 MiB (about 25 MB parsed), far above any real one.
constexpr std::size_t maxReplyBytes = std::size_t{1} << 20;
// A viewer's replies nest about a dozen elements deep. The queries on a reply cost its size times
// its depth (each element's text is gathered from everything below it), so a reply of 1 MiB nested
// thousands deep would keep a call busy for minutes; bounding the depth keeps it to milliseconds.
constexpr int maxReplyDepth = 64;

ConnectorError integrationFailure() {
    return ConnectorError(Code::integration);
}

struct ReplyBody {
    std::string bytes;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<ReplyBody*>(user);
    const std::size_t n = size * count;
    if (reply->bytes.size() + n > maxReplyBytes) {
        reply->tooLarge = true;
        return 0;  // makes curl stop the transfer
    }
    reply->bytes.append(data, n);
    return n;
}

// All text below a node, in document order, without recursion (replies may nest deeply).
std::string stringValue(const pugi::xpath_node& selected) {
    if (selected.attribute()) return selected.attribute().value();
    const pugi::xml_node top = selected.node();
    if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata ||
        top.type() == pugi::node_comment || top.type() == pugi::node_pi)
        return top.value();
    std::string text;
    pugi::xml_node at = top.first_child();
    while (at) {
        if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) text += at.value();
        if (at.first_child()) {
            at = at.first_child();
            continue;
        }
        while (at && at != top && !at.next_sibling()) at = at.parent();
        if (!at || at == top) break;
        at = at.next_sibling();
    }
    return text;
}

// Nodes nested at most `limit` levels below the document, checked without recursion.
bool nestedWithin(const pugi::xml_document& document, int limit) {
    int depth = 0;
    pugi::xml_node at = document;
    for (;;) {
        if (at.first_child()) {
            at = at.first_child();
            if (++depth > limit) return false;
            continue;
        }
        while (at != document && !at.next_sibling()) {
            at = at.parent();
            --depth;
        }
        if (at == document) return true;
        at = at.next_sibling();
    }
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string rpcRequestBody(std::string_view method, const RpcParams& params) {
    std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>";
    body += method;
    body += "</methodName><params><param><value><struct>";
    for (const auto& [name, value] : params) {
        body += "<member><name>";
        body += escape(name);
        body += "</name><value><string>";
        body += escape(value);
        body += "</string></value></member>";
    }
    body += "</struct></value></param></params></methodCall>";
    return body;
}

std::optional<pugi::xml_document> parseRpcReply(std::string_view body) {
    // Fragment mode keeps text outside the root as nodes, so it can be refused below; the parser
    // itself would drop it silently and also accept several roots.
    constexpr unsigned options = pugi::parse_default | pugi::parse_declaration |
                                 pugi::parse_doctype | pugi::parse_pi | pugi::parse_comments |
                                 pugi::parse_fragment;
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), options)) return std::nullopt;

    int elements = 0;
    bool first = true;
    for (const pugi::xml_node& node : document.children()) {
        switch (node.type()) {
            case pugi::node_element:
                ++elements;
                break;
            case pugi::node_declaration:
                if (!first) return std::nullopt;
                break;
            case pugi::node_doctype:
                if (elements > 0) return std::nullopt;
                break;
            case pugi::node_comment:
            case pugi::node_pi:
                break;
            default:
                return std::nullopt;  // text or CDATA outside the root
        }
        first = false;
    }
    if (elements != 1 || !nestedWithin(document, maxReplyDepth)) return std::nullopt;
    return document;
}

std::vector<std::string> xpathStrings(const pugi::xml_node& root, const char* xpath) {
    pugi::xpath_node_set selected = root.select_nodes(xpath);
    selected.sort();
    std::vector<std::string> values;
    values.reserve(selected.size());
    for (const pugi::xpath_node& node : selected) values.push_back(stringValue(node));
    return values;
}

std::optional<std::string> firstXPathString(const pugi::xml_node& root, const char* xpath) {
    const pugi::xpath_node_set selected = root.select_nodes(xpath);
    if (selected.empty()) return std::nullopt;
    return stringValue(selected.first());
}

bool rpcReplyAccepted(const pugi::xml_node& reply) {
    const auto error = firstXPathString(reply, "//member[name='error']/value");
    return error && *error == "0";
}

pugi::xml_document rpc(std::string_view method, const RpcParams& params, int port, Seconds timeout,
                       Seconds grace) {
    // The caller sees "integration" whatever went wrong; the log says what it was. Never the
    // parameters or the reply: they name the exam's series.
    const auto failed = [&](const std::string& why) {
        supportLog::warn("viewer call " + std::string(method) + " on port " + std::to_string(port) +
                         " failed: " + why);
        return integrationFailure();
    };
    if (port < 1 || port > 65535) throw failed("no such port");
    // The whole exchange ends by the caller's deadline; curl then cancels the transfer itself.
    const double limit = std::ceil((timeout + grace).count() * 1000.0);
    if (!(limit >= 1)) throw failed("no time to ask");

    initCurlOnce();
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) throw failed("no HTTP handle");
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml");
    std::unique_ptr<curl_slist, HeaderListCleanup> headers(list);
    if (list == nullptr || curl_slist_append(list, "Expect:") == nullptr)
        throw failed("no HTTP headers");

    const std::string url = "http://[::1]:" + std::to_string(port);
    const std::string body = rpcRequestBody(method, params);
    ReplyBody reply;
    CURL* h = handle.get();
    bool set = true;
    set &= curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // The viewer is never proxied.
    set &= setCommonOptions(h, "http", Route::direct, static_cast<long>(limit));
    set &= curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
           CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes)) ==
           CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
    if (!set) throw failed("HTTP options refused");

    const CURLcode performed = curl_easy_perform(h);
    if (reply.tooLarge) throw failed("a reply over 1 MiB");
    if (performed != CURLE_OK)
        throw failed("curl " + std::to_string(performed) + " (" + curl_easy_strerror(performed) +
                     ")");

    std::optional<pugi::xml_document> document = parseRpcReply(reply.bytes);
    if (!document) throw failed("a reply that is not one XML document");
    if (!rpcReplyAccepted(*document)) throw failed("a reply whose error is not 0");
    return std::move(*document);
}

}  // namespace pralo
