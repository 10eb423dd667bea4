#include "net/TargetUrl.hpp"

#include <gtest/gtest.h>

#include <string>

#include "NetSupport.hpp"
#include "net/Transport.hpp"
#include "platform/Curl.hpp"
#include "rules/Approval.hpp"
#include "support/CurlParts.hpp"
#include "support/LoopbackOrigins.hpp"

namespace pralo {
namespace {

using test::CurlParts;

const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
const std::string token(43, 'a');
const std::string folder = "/api/osirix-connector/" + token + "/";
const char* const resources[] = {"manifest", "progress", "files/0123456789abcdef0123"};

ApprovedManifest approved(const std::string& url) {
    const auto manifest = approveManifest(url, origins);
    if (!manifest) ADD_FAILURE() << "refused: " << url;
    return manifest.value_or(ApprovedManifest{});
}

// curl is handed the parts themselves: it holds exactly the approved scheme, host and port, the
// path as the approval judged it, and no user, options, query or fragment.
TEST(TargetUrl, CurlHoldsTheApprovedPartsAndNothingElse) {
    initCurlOnce();
    struct Case {
        std::string url;
        std::string port;  // as curl will connect
        std::string folder;
    };
    const Case cases[] = {
        {"https://192.0.2.10" + folder + "manifest", "443", folder},
        {"https://192.0.2.11:0443" + folder + "manifest", "443", folder},
        {"http://127.0.0.1:8080" + folder + "manifest", "8080", folder},
        // Escapes go decoded: none is left for curl to rewrite or a server to read twice.
        {"http://localhost:08080/api/osirix-%63onnector/%61" + std::string(41, 'a') +
             "%4A/manifest",
         "8080", "/api/osirix-connector/" + std::string(42, 'a') + "J/"},
        {"https://192.0.2.10/api/osirix-connector/%5f%2D" + std::string(41, 'a') + "/manifest",
         "443", "/api/osirix-connector/_-" + std::string(41, 'a') + "/"},
    };
    for (const auto& c : cases) {
        const ApprovedManifest manifest = approved(c.url);
        for (const char* resource : resources) {
            SCOPED_TRACE(c.url + " " + resource);
            const auto url = net::targetUrl(manifest, resource);
            ASSERT_TRUE(url) << url.error();
            const CurlParts expected{manifest.scheme,     {}, {}, {}, manifest.host, c.port,
                                     c.folder + resource, {}, {}};
            EXPECT_EQ(test::curlParts(url->get()), expected);
        }
    }
}

// Where the parts as text would take curl's parser somewhere else, the parts given one by one
// are refused by curl's own setter (or by the path's rule) before anything is sent.
TEST(TargetUrl, PartsThatATextWouldCarryElsewhereAreRefused) {
    initCurlOnce();
    const ApprovedManifest good = approved("http://127.0.0.1:8080" + folder + "manifest");
    struct Case {
        const char* name;
        std::string host;
        std::optional<int> port;
        std::string resource;
        CURLUcode refusal;
    };
    const Case cases[] = {
        {"a user before the host", "example.invalid@127.0.0.1", 8080, "manifest",
         CURLUE_BAD_HOSTNAME},
        {"a port in the host", "127.0.0.1:1", std::nullopt, "manifest", CURLUE_BAD_HOSTNAME},
        {"a path in the host", "127.0.0.1/elsewhere", 8080, "manifest", CURLUE_BAD_HOSTNAME},
        {"a fragment in the host", "127.0.0.1#", 8080, "manifest", CURLUE_BAD_HOSTNAME},
        {"a NUL in the host", std::string("127.0.0.1\0.invalid", 18), 8080, "manifest",
         CURLUE_BAD_HOSTNAME},
        {"a query in the resource", "127.0.0.1", 8080, "manifest?x=1", CURLUE_MALFORMED_INPUT},
        {"a fragment in the resource", "127.0.0.1", 8080, "manifest#x", CURLUE_MALFORMED_INPUT},
        {"steps up in the resource", "127.0.0.1", 8080, "../../../../etc/passwd",
         CURLUE_MALFORMED_INPUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApprovedManifest twisted = good;
        twisted.host = c.host;
        twisted.port = c.port;
        const auto asText = test::curlReads(twisted.sibling(c.resource));
        const CurlParts meant{twisted.scheme,
                              {},
                              {},
                              {},
                              twisted.host,
                              std::to_string(c.port.value_or(80)),
                              twisted.pathOf(c.resource),
                              {},
                              {}};
        EXPECT_TRUE(!asText || *asText != meant) << "the text would not mislead";
        const auto url = net::targetUrl(twisted, c.resource);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), c.refusal);
    }

    ApprovedManifest otherScheme = good;
    otherScheme.scheme = "ftp";
    const auto ftp = net::targetUrl(otherScheme, "manifest");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error(), CURLUE_UNSUPPORTED_SCHEME);
}

// Only plain segments go: what a server might read as a step, a separator or anything but the
// path the approval judged is refused, escaped or not.
TEST(TargetUrl, OnlyPlainSegmentsMakeThePath) {
    const ApprovedManifest good = approved("https://192.0.2.10" + folder + "manifest");
    const std::string refused[] = {
        "",       "files/",    "files//x", ".",     "..",   "files/..",
        "%2e%2e", "files/%2E", "%2Fetc",   "a%20b", "a b",  "a%zz",
        "a%4",    "a:b",       "a@b",      "a;b",   "a\\b", std::string("a\0b", 3)};
    for (const std::string& resource : refused) {
        const auto url = net::targetUrl(good, resource);
        ASSERT_FALSE(url) << resource;
        EXPECT_EQ(url.error(), CURLUE_MALFORMED_INPUT) << resource;
    }
    ApprovedManifest bent = good;
    bent.path = "/api/osirix-connector/x?y/manifest";
    EXPECT_FALSE(net::targetUrl(bent, "manifest"));
    bent.path = "manifest";
    EXPECT_FALSE(net::targetUrl(bent, "manifest"));
    EXPECT_TRUE(net::targetUrl(good, "files/ABCdef-0123_.~x"));
}

// On the wire: the request line carries the path the approval judged, and the Host field the
// approved host and port, as the parts were set.
TEST(TargetUrl, TheWireCarriesThePartsAsSet) {
    test::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    const std::string port = std::to_string(raw.port());
    const auto manifest =
        approveManifest("http://127.0.0.1:0" + port + "/api/osirix-%63onnector/%61" +
                            std::string(42, 'a') + "/manifest",
                        test::loopbackOn(raw.port()));
    ASSERT_TRUE(manifest);
    Transport transport(test::netTiming());
    EXPECT_EQ(transport.request(*manifest, "manifest").body, "{}");

    const auto heads = raw.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET " + folder + "manifest HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace pralo
