/*
 * Pins down the three steps that turn manifest text into a list of instances to fetch.
 * decodeManifest checks JSON, member presence and types and throws a PlatformError carrying a
 * simdjson code; validateManifest then judges the decoded values and answers true or false;
 * keepEachIdOnce finally folds repeats in place. The split matters: version 2 or a blank around a
 * UID decodes and is refused only by validation, while one id with two series passes validation
 * and is refused only by the last step. The tests build input from a few shared fragments, so a
 * change to a fragment reaches many cases.
 */
#include "model/Manifest.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>

#include "net/Transport.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {
namespace {

// The id has exactly 20 hex digits, the shortest length validation accepts, so this entry serves
// both the decoding cases and those that go on to validate.
const char* const goodInstance =
    R"({"id":"0123456789abcdef0123","seriesUID":"1.2.3.4","sopUID":"1.2.3.4.5"})";

// Adds the braces and nothing else: commas, missing members and wrong types stay in the hands of
// the caller, which is how the cases below leave a member out.
std::string manifestJson(const std::string& members) {
    return "{" + members + "}";
}

const std::string baseMembers =
    R"("version":1,"studyUID":"1.2.3","displaySeriesUID":"1.2.3.4","parallel":4,"instances":[)" +
    std::string(goodInstance) + "]";

// The simdjson error code a decoding failure carries, or nothing when it decodes.
std::optional<long> decodeError(const std::string& json) {
    // Just PlatformError is caught. Another exception type would escape and fail the test, so a
    // decoder that starts throwing something else does not pass as a refusal.
    try {
        decodeManifest(json);
        return std::nullopt;
    } catch (const PlatformError& e) {
        // A non-fatal check, so the number is still returned and compared by the caller even when
        // the domain differs.
        EXPECT_EQ(e.domain, "simdjson");
        return e.number;
    }
}

// Neither the order of members nor unknown ones may matter: here the instances come first, the
// version almost last, and the members inside the two entries are ordered differently.
TEST(DecodeManifest, ReadsEveryMemberInDocumentOrder) {
    const std::string json = R"({"instances":[
        {"sopUID":"1.2.3.4.5","seriesUID":"1.2.3.4","id":"0123456789abcdef0123","extra":[1,{}]},
        {"id":"ABCDEF0123456789-abc","seriesUID":"1.2.3.9","sopUID":"1.2.3.9.1"}],
      "parallel":-7,"displaySeriesUID":"1.2.3.4","studyUID":" 1.2.3 ","version":1,"unknown":null})";
    const Manifest m = decodeManifest(json);
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.studyUID, " 1.2.3 ");  // untrimmed
    EXPECT_EQ(m.displaySeriesUID, "1.2.3.4");
    // A negative value is kept as read. Decoding checks that the number is an integer in range,
    // not that it makes sense.
    EXPECT_EQ(m.parallel, -7);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(m.instances.size(), 2u);
    EXPECT_EQ(m.instances[0].id, "0123456789abcdef0123");
    EXPECT_EQ(m.instances[0].seriesUID, "1.2.3.4");
    EXPECT_EQ(m.instances[0].sopUID, "1.2.3.4.5");
    EXPECT_EQ(m.instances[1].id, "ABCDEF0123456789-abc");
}

TEST(DecodeManifest, IsStrictAboutPresenceAndTypes) {
    // The codes are turned into long so that they compare directly with the optional<long> that
    // decodeError returns.
    const long wrongType = simdjson::INCORRECT_TYPE;
    const long missing = simdjson::NO_SUCH_FIELD;
    const long outOfRange = simdjson::NUMBER_OUT_OF_RANGE;
    struct Case {
        const char* name;
        std::string json;
        std::optional<long> error;
    };
    const std::string instances = R"("instances":[)" + std::string(goodInstance) + "]";
    const std::string uids = R"("studyUID":"1.2.3","displaySeriesUID":"1.2.3.4")";
    // Each refused row departs from a complete manifest in one place, so the expected code can
    // come from that place alone. Integers must be written as integers: 1.0 and 1e0 are wrong
    // types although they equal 1. 9223372036854775807 is the largest int64 and decodes; one more
    // is out of range, not a wrong type. A member that is null counts as a wrong type, one that is
    // absent as missing.
    const Case cases[] = {
        {"complete", manifestJson(baseMembers), std::nullopt},
        {"parallel zero", manifestJson(R"("version":1,"parallel":0,)" + uids + "," + instances),
         std::nullopt},
        {"version 2 decodes (validation refuses it)",
         manifestJson(R"("version":2,"parallel":0,)" + uids + "," + instances), std::nullopt},
        {"int64 limits",
         manifestJson(R"("version":9223372036854775807,"parallel":-9223372036854775808,)" + uids +
                      "," + instances),
         std::nullopt},
        {"version as string",
         manifestJson(R"("version":"1","parallel":4,)" + uids + "," + instances), wrongType},
        {"version 1.0", manifestJson(R"("version":1.0,"parallel":4,)" + uids + "," + instances),
         wrongType},
        {"version 1e0", manifestJson(R"("version":1e0,"parallel":4,)" + uids + "," + instances),
         wrongType},
        {"version above int64",
         manifestJson(R"("version":9223372036854775808,"parallel":4,)" + uids + "," + instances),
         outOfRange},
        {"version null", manifestJson(R"("version":null,"parallel":4,)" + uids + "," + instances),
         wrongType},
        {"parallel missing", manifestJson(R"("version":1,)" + uids + "," + instances), missing},
        {"parallel null", manifestJson(R"("version":1,"parallel":null,)" + uids + "," + instances),
         wrongType},
        {"parallel 2.5", manifestJson(R"("version":1,"parallel":2.5,)" + uids + "," + instances),
         wrongType},
        {"study UID as number",
         manifestJson(R"("version":1,"parallel":4,"studyUID":1.2,"displaySeriesUID":"1.2",)" +
                      instances),
         wrongType},
        {"display series missing",
         manifestJson(R"("version":1,"parallel":4,"studyUID":"1.2",)" + instances), missing},
        {"instances missing", manifestJson(R"("version":1,"parallel":4,)" + uids), missing},
        {"instances an object",
         manifestJson(R"("version":1,"parallel":4,)" + uids + R"(,"instances":{})"), wrongType},
        {"instance a string",
         manifestJson(R"("version":1,"parallel":4,)" + uids + R"(,"instances":["x"])"), wrongType},
        {"instance id as number",
         manifestJson(
             R"("version":1,"parallel":4,)" + uids +
             R"(,"instances":[{"id":12345678901234567890,"seriesUID":"1.2","sopUID":"1.2"}])"),
         wrongType},
        {"instance sopUID null",
         manifestJson(
             R"("version":1,"parallel":4,)" + uids +
             R"(,"instances":[{"id":"0123456789abcdef0123","seriesUID":"1.2","sopUID":null}])"),
         wrongType},
        {"instance seriesUID missing",
         manifestJson(R"("version":1,"parallel":4,)" + uids +
                      R"(,"instances":[{"id":"0123456789abcdef0123","sopUID":"1.2"}])"),
         missing},
        {"member names are case-sensitive",
         manifestJson(R"("Version":1,"parallel":4,)" + uids + "," + instances), missing},
        {"top level an array", "[" + manifestJson(baseMembers) + "]", wrongType},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.error) << c.name;
}

// Covers an unclosed object, a trailing comma, text after a complete document and bytes that are
// not UTF-8. Which code each one yields is left open; that decoding fails with a simdjson error is
// what counts.
TEST(DecodeManifest, RefusesWhatIsNotJson) {
    for (const std::string& json :
         {std::string(""), std::string("{"), std::string("{\"version\":1,}"),
          manifestJson(baseMembers) + " x", std::string("\xFF\xFE")}) {
        EXPECT_TRUE(decodeError(json).has_value()) << json;
    }
}

// Builds a manifest that validates for counts from 1 to 50000. The entries are identical, which
// validateManifest allows, so a test can spoil one field of one entry and know that nothing else
// causes the refusal.
Manifest validManifest(std::size_t count = 1) {
    Manifest m;
    m.version = 1;
    m.studyUID = "1.2.840.10008";
    m.displaySeriesUID = "1.2.840.10008.1";
    for (std::size_t i = 0; i < count; ++i)
        m.instances.push_back({"0123456789abcdef0123", "1.2.840.10008.1", "1.2.840.10008.1.1"});
    return m;
}

// The largest manifest the connector accepts fits the bound on bodies held in memory; a longer
// array is not built beyond one entry past the limit, whatever its length.
TEST(DecodeManifest, TheLargestValidManifestFitsAndLongerArraysStopPastTheLimit) {
    // Joins `count` copies of one entry, with a comma before each but the first. The entry is
    // pasted as raw text, so it need not be an object or even well-formed.
    const auto document = [](std::size_t count, const std::string& instance) {
        std::string json = R"({"version":1,"studyUID":"1.)" + std::string(62, '9') +
                           R"(","displaySeriesUID":"1.2","parallel":4,"instances":[)";
        for (std::size_t i = 0; i < count; ++i) json += (i ? "," : "") + instance;
        return json + "]}";
    };
    // 64 characters: "1." and 62 nines.
    const std::string uid = "1." + std::string(62, '9');
    // One entry at full length comes to 228 bytes: 192 for the three 64-character values and 36
    // for names and punctuation. With its comma, 50000 of them make about 11.45 million bytes,
    // which must stay below maxResponseBody. Raising the instance limit, or adding a member to the
    // entries, moves this sum.
    const std::string largest = R"({"id":")" + std::string(64, 'f') + R"(","seriesUID":")" + uid +
                                R"(","sopUID":")" + uid + R"("})";
    const std::string json = document(maxInstances, largest);
    EXPECT_LT(json.size(), maxResponseBody);
    Manifest m = decodeManifest(json);
    EXPECT_EQ(m.instances.size(), maxInstances);
    EXPECT_TRUE(validateManifest(m));

    // Four times the limit is offered and one entry past it is kept. That single extra entry is
    // needed: cut at the limit itself, the list would look valid and the rest would be lost
    // without a word.
    m = decodeManifest(document(4 * maxInstances, goodInstance));
    EXPECT_EQ(m.instances.size(), maxInstances + 1);
    EXPECT_FALSE(validateManifest(m));

    // Values by the million, whose parsed form would take many times the text: not parsed.
    EXPECT_EQ(decodeError(document(2'000'000, "0")), simdjson::CAPACITY);
    // Two million opening brackets that are never closed. The expected code is again CAPACITY, not
    // one about syntax or depth, so the refusal has to come before the nesting is walked.
    EXPECT_EQ(decodeError(document(1, std::string(2'000'000, '['))), simdjson::CAPACITY);
}

// Both ends are tested from each side: 0 and 1, 50000 and 50001.
TEST(ValidateManifest, CountsFromOneToFiftyThousandInstances) {
    EXPECT_FALSE(validateManifest(validManifest(0)));
    EXPECT_TRUE(validateManifest(validManifest(1)));
    EXPECT_TRUE(validateManifest(validManifest(50000)));
    EXPECT_FALSE(validateManifest(validManifest(50001)));
}

TEST(ValidateManifest, OnlyVersionOne) {
    for (std::int64_t version : {0, 2, -1}) {
        Manifest m = validManifest();
        m.version = version;
        EXPECT_FALSE(validateManifest(m)) << version;
    }
}

TEST(ValidateManifest, UidsAreDotSeparatedDigitRuns) {
    // A UID needs at least two runs of ASCII digits with one dot between neighbours, so "12" fails
    // for want of a dot and "1..2" for an empty run. The row in Arabic-Indic digits guards against
    // a digit test that follows Unicode or the locale, and the row ending in a line feed against a
    // pattern whose end anchor tolerates one.
    const std::pair<std::string, bool> uids[] = {
        {"1.2.840.10008", true}, {"1.2", true},    {"12", false},
        {"1..2", false},         {".1.2", false},  {"1.2.", false},
        {"1.2a", false},         {"a1.2", false},  {" 1.2", false},
        {"1.2 ", false},         {"1.2\n", false}, {"", false},
        {"1.-2", false},         {"١.٢", false},   {"1.2.3.4.5.6.7.8.9.10.11.12.13.14", true},
    };
    // Every UID is tried in each of the four places a manifest holds one, on a fresh manifest each
    // time.
    for (const auto& [uid, ok] : uids) {
        Manifest study = validManifest();
        study.studyUID = uid;
        EXPECT_EQ(validateManifest(study), ok) << "study " << uid;
        Manifest display = validManifest();
        display.displaySeriesUID = uid;
        EXPECT_EQ(validateManifest(display), ok) << "display " << uid;
        // The spoiled entry is the second here and the last of three below, so a check that looks
        // at the first entry alone would be caught.
        Manifest series = validManifest(3);
        series.instances[1].seriesUID = uid;
        EXPECT_EQ(validateManifest(series), ok) << "series " << uid;
        Manifest sop = validManifest(3);
        sop.instances[2].sopUID = uid;
        EXPECT_EQ(validateManifest(sop), ok) << "sop " << uid;
    }
}

TEST(ValidateManifest, InstanceIdsAreTwentyToSixtyFourHexDigitsOrHyphens) {
    // Length and alphabet are the whole rule. Upper and lower case pass, 19 and 65 characters
    // fail, and twenty hyphens pass because no hex digit is required. 'g' is the first letter past
    // the hex range.
    const std::pair<std::string, bool> ids[] = {
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
        {std::string(19, 'a'), false},
        {std::string(20, 'a'), true},
        {std::string(64, 'F'), true},
        {std::string(65, 'f'), false},
        {std::string(20, '-'), true},
        {std::string(19, 'a') + "g", false},
        {std::string(19, 'a') + "_", false},
        {std::string(20, 'a') + "\n", false},
        {"", false},
    };
    for (const auto& [id, ok] : ids) {
        Manifest m = validManifest(2);
        m.instances[1].id = id;
        EXPECT_EQ(validateManifest(m), ok) << id;
    }
}

TEST(ValidateManifest, AllowsDuplicateIdsAndOtherSeries) {
    // Both entries start with the same id, and after the next line they name different series.
    // Validation still accepts this; the conflict is left to keepEachIdOnce, which refuses it.
    Manifest m = validManifest(2);
    m.instances[1].seriesUID = "1.2.3";
    EXPECT_EQ(m.instances[0].id, m.instances[1].id);
    EXPECT_TRUE(validateManifest(m));
}

// A repeated entry is one instance to fetch, kept where it first stands; one id naming two
// instances cannot be honoured and is refused whole.
TEST(KeepEachIdOnce, DropsRepeatsAndRefusesAnIdNamingTwoInstances) {
    const Image a{"aaaaaaaaaaaaaaaaaaaa", "1.2.1", "1.2.1.1"};
    const Image b{"bbbbbbbbbbbbbbbbbbbb", "1.2.1", "1.2.1.2"};
    const Image c{"cccccccccccccccccccc", "1.2.2", "1.2.2.1"};
    // The two variants of `a` differ in one UID each, so a comparison that forgets either the SOP
    // UID or the series shows up as a wrongly dropped repeat.
    Image aOtherSop = a;
    aOtherSop.sopUID = "1.2.1.9";
    Image aOtherSeries = a;
    aOtherSeries.seriesUID = "1.2.2";
    // The reverse situation: the ids differ and the SOP UID is shared. Entries are told apart by
    // id, so both must stay.
    Image bSameSopAsA = b;
    bSameSopAsA.sopUID = a.sopUID;
    const struct {
        const char* name;
        std::vector<Image> given;
        std::optional<std::vector<Image>> kept;  // nothing: refused
    } cases[] = {
        {"each once already", {a, b, c}, std::vector<Image>{a, b, c}},
        {"a repeat", {a, b, a, c, a}, std::vector<Image>{a, b, c}},
        {"repeats side by side", {b, b, a, a}, std::vector<Image>{b, a}},
        {"one id, another SOP UID", {a, b, aOtherSop}, std::nullopt},
        {"one id, another series", {a, aOtherSeries}, std::nullopt},
        {"a repeat, then a conflict", {a, a, aOtherSop}, std::nullopt},
        {"two ids for one SOP UID are two ids",
         {a, bSameSopAsA},
         std::vector<Image>{a, bSameSopAsA}},
    };
    // Flattens each entry to one string, so the lists can be compared and a mismatch prints
    // readable text. The values here contain no blanks, so two different entries cannot give the
    // same string.
    const auto key = [](const std::vector<Image>& images) {
        std::vector<std::string> out;
        for (const Image& i : images) out.push_back(i.id + " " + i.seriesUID + " " + i.sopUID);
        return out;
    };
    for (const auto& c : cases) {
        Manifest m = validManifest(0);
        m.instances = c.given;
        EXPECT_EQ(keepEachIdOnce(m), c.kept.has_value()) << c.name;
        // On refusal `kept` is empty and value_or falls back to the given list: a refused manifest
        // must come back with its instances untouched, including earlier repeats, as in {a, a,
        // aOtherSop}.
        EXPECT_EQ(key(m.instances), key(c.kept.value_or(c.given))) << c.name;
    }

    // The largest list validation lets through, made of one entry 50000 times, collapses to a
    // single instance.
    Manifest largest = validManifest(50000);
    ASSERT_TRUE(validateManifest(largest));
    EXPECT_TRUE(keepEachIdOnce(largest));
    EXPECT_EQ(largest.instances.size(), 1u);
}

}  // namespace
}  // namespace pralo
