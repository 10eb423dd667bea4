/*
 * Runs the approval, UID pattern and viewer rules on fixed inputs and turns the first broken one
 * into a FAIL line and exit code 1. A check that does not hold throws Failed, so nothing after it
 * runs. runSelfTest catches that and standard exceptions alike, and writes the PASS line only once
 * every check has held.
 */
#include "main/SelfTest.hpp"

#include <ostream>
#include <string>
#include <utility>

#include "BuildConfig.hpp"
#include "rules/Approval.hpp"
#include "rules/Url.hpp"
#include "viewer/MakeViewer.hpp"

namespace pralo {

namespace {

// Guards the refusal checks: a URL that does not even parse could be refused for that reason
// alone, and the check would pass without having tried the rule it is about.
bool parses(const std::string& url) {
    const auto written = readUrl(url);
    return written && written->scheme;
}

// Not a std::exception, so it needs its own handler in runSelfTest.
struct Failed {
    std::string check;
};

void require(bool holds, std::string check) {
    if (!holds) throw Failed{std::move(check)};
}

void checkApproval() {
    const ServerOrigins& origins = configuredOrigins();
    const std::string path = "/api/osirix-connector/" + std::string(43, 'a') + "/manifest";
    const std::string sample = "https://" + origins.first + path;
    const std::string second = "https://" + origins.second + path;
    // A reserved name can never be a server origin, which are IPv4 addresses.
    const std::string foreign = "https://pralo-self-test.invalid" + path;
    const std::string plain = "http://" + origins.first + path;
    const std::string query = sample + "?x=1";
    const std::string loopback = "http://127.0.0.1:8080" + path;

    require(parses(sample), "the sample manifest URL does not parse");
    require(parses(second), "the second-origin manifest URL does not parse");
    require(approvedManifest(sample), "the manifest URL on the first server origin is refused");
    require(approvedManifest(second), "the manifest URL on the second server origin is refused");
    require(parses(foreign) && !approvedManifest(foreign),
            "a manifest URL on a foreign host is approved");
    require(parses(plain) && !approvedManifest(plain), "plain HTTP to a server origin is approved");
    require(parses(query) && !approvedManifest(query), "a manifest URL with a query is approved");
    // The expected answer follows the build: with loopbackOrigin true the URL must be approved,
    // with it false it must be refused, and false == false passes.
    require(parses(loopback) && approvedManifest(loopback) == build::loopbackOrigin,
            build::loopbackOrigin ? "the loopback development server is refused"
                                  : "the loopback development server is approved in this build");
}

}  // namespace

int runSelfTest(std::ostream& out, std::ostream& err) {
    try {
        checkApproval();
        require(valid("1.2.840.10008", patterns::uid), "the UID pattern refuses 1.2.840.10008");
        // An empty answer means the viewer's rules hold; otherwise its text names the broken one.
        if (auto broken = makeViewer({})->brokenRule()) throw Failed{std::move(*broken)};
    } catch (const Failed& failed) {
        err << "FAIL: " << failed.check << '\n';
        return 1;
    } catch (const std::exception& e) {
        err << "FAIL: " << e.what() << '\n';
        return 1;
    }
    out << "PASS: both server origins and both viewer folders; scoped HTTPS and XML-RPC "
           "validation\n";
    // Output may be buffered, so a failed write may show only at the flush; testing the stream
    // before it could return 0 with the line lost.
    out.flush();
    if (!out) {
        err << "FAIL: the result line could not be written\n";
        return 1;
    }
    return 0;
}

}  // namespace pralo
