#include "rules/Approval.hpp"

#include <gtest/gtest.h>

#include "BuildConfig.hpp"

namespace pralo {
namespace {

const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
const std::string token(43, 'a');
const std::string path = "/api/osirix-connector/" + token + "/manifest";

struct Case {
    std::string url;
    bool approved;
};

TEST(ApprovedManifest, AcceptsOnlyTheManifestPathOnTheAllowedOrigins) {
    const std::string tokenWithAllChars =
        "AZaz09_-" + std::string(35, 'x');  // every kind of token character, 43 in all
    const Case cases[] = {
        // Server origins over HTTPS.
        {"https://192.0.2.10" + path, true},
        {"https://192.0.2.11" + path, true},
        {"https://192.0.2.10:443" + path, true},
        {"https://192.0.2.10:0443" + path, true},
        {"https://192.0.2.10:8080" + path, false},
        {"https://192.0.2.10:444" + path, false},
        {"https://192.0.2.10:" + path, false},  // a port that is present but empty
        {"https://192.0.2.12" + path, false},
        {"https://example.org" + path, false},
        {"https://192.0.2.100" + path, false},
        {"https://192.0.2.10." + path, false},
        {"http://192.0.2.10" + path, false},
        {"HTTPS://192.0.2.10" + path, false},
        {"https://192.0.2.10/api/osirix-connector/" + tokenWithAllChars + "/manifest", true},
        // Loopback over plain HTTP, port 8080 written.
        {"http://127.0.0.1:8080" + path, true},
        {"http://localhost:8080" + path, true},
        {"http://localhost" + path, false},
        {"http://127.0.0.1" + path, false},
        {"http://localhost:8081" + path, false},
        {"http://localhost:80" + path, false},
        {"https://localhost:8080" + path, false},
        {"https://127.0.0.1:8080" + path, false},
        {"http://LOCALHOST:8080" + path, false},
        {"http://[::1]:8080" + path, false},
        {"http://127.0.0.2:8080" + path, false},
        // No user, password, query or fragment, not even an empty one.
        {"https://192.0.2.10" + path + "?x=1", false},
        {"https://192.0.2.10" + path + "?", false},
        {"https://192.0.2.10" + path + "#", false},
        {"https://192.0.2.10" + path + "#top", false},
        {"https://user@192.0.2.10" + path, false},
        {"https://user:secret@192.0.2.10" + path, false},
        {"https://@192.0.2.10" + path, false},
        {"http://user@localhost:8080" + path, false},
        // The path.
        {"https://192.0.2.10/api/osirix-connector/" + std::string(42, 'a') + "/manifest", false},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(44, 'a') + "/manifest", false},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(42, 'a') + "./manifest", false},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(42, 'a') + "=/manifest", false},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(21, 'a') + "/" +
             std::string(21, 'a') + "/manifest",
         false},
        {"https://192.0.2.10" + path + "/", false},
        {"https://192.0.2.10" + path + "/x", false},
        {"https://192.0.2.10/api/osirix-connector/" + token + "/Manifest", false},
        {"https://192.0.2.10//api/osirix-connector/" + token + "/manifest", false},
        {"https://192.0.2.10/api/osirix-connector/x/../" + token + "/manifest", false},
        {"https://192.0.2.10", false},
        {"https://192.0.2.10/", false},
        // Percent-escapes are decoded before the pattern, segment by segment.
        {"https://192.0.2.10/api/osirix-connector/%61" + std::string(42, 'a') + "/manifest", true},
        {"https://192.0.2.10/api/osirix-%63onnector/" + token + "/manifest", true},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(20, 'a') + "%2F" +
             std::string(22, 'a') + "/manifest",
         false},
        {"https://192.0.2.10/api%2Fosirix-connector/" + token + "/manifest", false},
        {"https://192.0.2.10/api%2fosirix-connector/" + token + "/manifest", false},
        {"https://192.0.2.10" + path + "%0A", false},
        {"https://192.0.2.10" + path + "%00", false},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(42, 'a') + "%00/manifest", false},
        {"https://192.0.2.10/api/osirix-connector/" + token + "/manifest%", false},
        {"https://192.0.2.10/api/osirix-connector/" + token + "/manifes%7", false},
        {"https://192.0.2.10/api/osirix-connector/" + token + "/manifes%zz", false},
        // Not a URL, or not an absolute one.
        {"", false},
        {path, false},
        {"//192.0.2.10" + path, false},
        {"https://192.0.2.10" + path + " ", false},
        {" https://192.0.2.10" + path, false},
        {"https://192.0.2.10" + path + "\n", false},
        {std::string("https://192.0.2.10") + '\0' + path, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approvedManifest(c.url, origins), c.approved) << c.url;
    }
}

TEST(ApprovedManifest, UsesTheOriginsTheBuildWasConfiguredWith) {
    const std::string first = "https://" + std::string(build::serverOriginA) + path;
    const std::string second = "https://" + std::string(build::serverOriginB) + path;
    EXPECT_TRUE(approvedManifest(first));
    EXPECT_TRUE(approvedManifest(second));
    EXPECT_FALSE(approvedManifest("https://203.0.113.7" + path));
    EXPECT_EQ(approvedManifest("http://127.0.0.1:8080" + path), build::loopbackOrigin);
}

// A build without the loopback development server: only the two server origins remain.
TEST(ApprovedManifest, RefusesTheLoopbackWhenTheBuildLeavesItOut) {
    const ServerOrigins serversOnly{"192.0.2.10", "192.0.2.11", /*loopback=*/false};
    EXPECT_FALSE(approvedManifest("http://127.0.0.1:8080" + path, serversOnly));
    EXPECT_FALSE(approvedManifest("http://localhost:8080" + path, serversOnly));
    EXPECT_TRUE(approvedManifest("https://192.0.2.11" + path, serversOnly));
}

// Tests name the port their own server got; the rule is otherwise the same, and that port alone
// takes the place of 8080.
TEST(ApprovedManifest, TakesAnotherLoopbackPortOnlyWhenTheOriginsNameIt) {
    ServerOrigins ownPort = origins;
    ownPort.loopbackPort = 41234;
    const Case cases[] = {
        {"http://127.0.0.1:41234" + path, true},  {"http://localhost:41234" + path, true},
        {"http://127.0.0.1:8080" + path, false},  {"http://127.0.0.1:41235" + path, false},
        {"http://127.0.0.1" + path, false},       {"https://127.0.0.1:41234" + path, false},
        {"http://127.0.0.2:41234" + path, false}, {"http://[::1]:41234" + path, false},
        {"https://192.0.2.10" + path, true},      {"https://192.0.2.10:41234" + path, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approvedManifest(c.url, ownPort), c.approved) << c.url;
    }
    EXPECT_FALSE(approvedManifest("http://127.0.0.1:41234" + path, origins)) << "8080 by default";
    EXPECT_FALSE(approvedManifest("http://127.0.0.1:41234" + path));
    ownPort.loopback = false;
    EXPECT_FALSE(approvedManifest("http://127.0.0.1:41234" + path, ownPort));
}

TEST(ApprovedManifest, KeepsThePartsItApprovedForDerivedUrls) {
    const auto server = approveManifest("https://192.0.2.10" + path, origins);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->origin(), "https://192.0.2.10");
    EXPECT_EQ(server->sibling("progress"),
              "https://192.0.2.10/api/osirix-connector/" + token + "/progress");

    const auto loopback = approveManifest(
        "http://localhost:08080/api/osirix-connector/%61" + std::string(42, 'a') + "/manifest",
        origins);
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->origin(), "http://localhost:8080");
    EXPECT_EQ(loopback->path, "/api/osirix-connector/%61" + std::string(42, 'a') + "/manifest");
    EXPECT_EQ(loopback->sibling("files/0123456789abcdef0123"),
              "http://localhost:8080/api/osirix-connector/%61" + std::string(42, 'a') +
                  "/files/0123456789abcdef0123");
}

// A refusal says which rule it failed first, for the diagnostics log.
TEST(ApprovedManifest, NamesTheRuleARefusalFailed) {
    const ServerOrigins noLoopback{"192.0.2.10", "192.0.2.11", false};
    const std::pair<std::string, Refusal> cases[] = {
        {"", Refusal::unparsable},
        {"http://[::1", Refusal::unparsable},
        {"https://192.0.2.10" + path + "?x=1", Refusal::extraParts},
        {"https://user@192.0.2.10" + path, Refusal::extraParts},
        {"https://192.0.2.10" + path + "#", Refusal::extraParts},
        {"https://192.0.2.99" + path, Refusal::origin},
        {"http://192.0.2.10" + path, Refusal::origin},
        {"http://127.0.0.1:8081" + path, Refusal::origin},
        {"http://127.0.0.1:8080" + path, Refusal::loopbackOff},
        {"http://localhost:8080" + path, Refusal::loopbackOff},
        {"https://192.0.2.10/api/osirix-connector/" + std::string(42, 'a') + "/manifest",
         Refusal::path},
        {"https://192.0.2.10/api/osirix-connector/a%2Fb" + std::string(39, 'a') + "/manifest",
         Refusal::path},
    };
    for (const auto& [url, expected] : cases) {
        Refusal why{};
        EXPECT_FALSE(approveManifest(url, noLoopback, why)) << url;
        EXPECT_EQ(why, expected) << url;
        EXPECT_FALSE(describeRefusal(why).empty());
    }
}

// The tag is what the server's team gets from `printf %s TOKEN | sha256sum | cut -c1-8` (the
// expected values were computed so), for an approved request and for a refused link that still
// has the manifest's path; a token written with escapes is the same token.
TEST(ExamTag, IsTheStartOfTheTokensSha256WhereverThePathHoldsAToken) {
    const std::string other = "Zx9_-Qw3rT7yU1iO5pA2sD4fG6hJ8kL0zXcVbNmQwEr";
    EXPECT_EQ(examTag(token), "66d34fba");
    EXPECT_EQ(examTag(other), "9675b4cf");
    EXPECT_EQ(aboutExam("9675b4cf"), "exam 9675b4cf: ");
    EXPECT_EQ(aboutExam(""), "");

    const std::string otherPath = "/api/osirix-connector/" + other + "/manifest";
    const std::pair<std::string, std::string> cases[] = {
        {"https://192.0.2.10" + otherPath, "9675b4cf"},
        {"https://192.0.2.10/api/osirix-connector/%5A" + other.substr(1) + "/manifest", "9675b4cf"},
        {"https://192.0.2.10/%61pi/osirix-connector/" + other + "/manifest", "9675b4cf"},
        {"https://192.0.2.99" + otherPath, "9675b4cf"},
        {"https://192.0.2.10" + otherPath + "?x=1", "9675b4cf"},
        {"https://192.0.2.10/api/osirix-connector/short/manifest", examTag("short")},
        {"https://192.0.2.10/api/osirix-connector/" + other + "/files/x", ""},
        {"https://192.0.2.10/api/osirix-connector/a%2Fb/manifest", ""},
        {"https://192.0.2.10/api/osirix-connector/%zz/manifest", ""},
        {"not a url at all", ""},
    };
    for (const auto& [url, tag] : cases) {
        const ManifestVerdict verdict = judgeManifestUrl(url, origins);
        EXPECT_EQ(verdict.tag, tag) << url;
        if (verdict.approved) {
            EXPECT_EQ(verdict.approved->tag, tag) << url;
        }
    }
    EXPECT_TRUE(judgeManifestUrl("https://192.0.2.10" + otherPath, origins).approved);
}

// What a log may hold of a URL: never the token, never anybody's control bytes.
TEST(UrlShape, KeepsTheOriginAndTheApisWordsAndOnlyTheLengthOfTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://192.0.2.10" + path, "https://192.0.2.10/api/osirix-connector/<43>/manifest"},
        {"http://127.0.0.1:8080" + path + "?x=1#frag",
         "http://127.0.0.1:8080/api/osirix-connector/<43>/manifest?<3>#<4>"},
        {"https://user:secret@192.0.2.10/api/osirix-connector/" + token + "/files/0123",
         "https://<11>@192.0.2.10/api/osirix-connector/<43>/files/<4>"},
        // Escapes stay escapes: a line break written %0A never breaks the log's line.
        {"https://evil%0Ahost/" + token, "https://evil%0Ahost/<43>"},
        {"https://" + std::string(70, 'h') + "/x", "https://" + std::string(64, 'h') + ".../<1>"},
        {"not a url at all", "(not a URL, 16 bytes)"},
        {"", "(not a URL, 0 bytes)"},
    };
    for (const auto& [url, shape] : cases) {
        EXPECT_EQ(urlShape(url), shape) << url;
        EXPECT_EQ(urlShape(url).find(token), std::string::npos);
    }
}

TEST(Valid, DollarMatchesOnlyAtTheVeryEnd) {
    EXPECT_TRUE(valid("1.2.840.10008", patterns::uid));
    EXPECT_FALSE(valid("1.2.3\n", patterns::uid));
    EXPECT_FALSE(valid("\n1.2.3", patterns::uid));
    EXPECT_FALSE(valid(std::string("1.2.3\0", 6), patterns::uid));
    EXPECT_FALSE(valid("1.2.3\r", patterns::uid));
}

TEST(Valid, SearchesAnywhereWhenThePatternIsNotAnchored) {
    EXPECT_TRUE(valid("xx12yy", "[0-9]{2}"));
    EXPECT_FALSE(valid("xx1yy", "[0-9]{2}"));
    EXPECT_FALSE(
        valid("anything", "(unclosed"));  // a pattern that does not compile matches nothing
}

TEST(Valid, AnswersHugeInputWithoutRecursion) {
    // A backtracking engine recurses per repetition and would run out of stack here.
    std::string uid = "1";
    for (int i = 0; i < 500000; ++i) uid += ".7";
    ASSERT_GT(uid.size(), 1000000u);
    EXPECT_TRUE(valid(uid, patterns::uid));
    EXPECT_FALSE(valid(uid + "..", patterns::uid));
    EXPECT_FALSE(valid(uid + "\n", patterns::uid));
    const std::string digits(1000000, '9');
    EXPECT_FALSE(valid(digits, patterns::uid));
    EXPECT_FALSE(valid(digits, patterns::instanceId));
}

}  // namespace
}  // namespace pralo
