/*
 * Checks how a transfer journal is written, encoded, read back, judged and removed on disk. Each
 * test that touches files works in its own temporary directory, so no journal carries over from
 * one test to the next. Writing and encoding are compared with what nlohmann::json parses or
 * dumps, while reading is fed both real journals and hand-made text. The two directions differ in
 * strictness: the encoder takes any UTF-8 string as an id, but the reader refuses a whole journal
 * when a string in its delivered list is not an instance id.
 */
#include "persist/Journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::modeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string url =
    "http://localhost:8080/api/osirix-connector/" + std::string(43, 'a') + "/manifest";

// Starts from an existing file with other content and mode 0644, so the write has to replace both:
// leftover bytes would make the parse throw, and a kept mode would fail the 0600 check.
TEST(Journal, WritesCompactJsonWithTheUrlAndTheIdsOwnerOnly) {
    TempDir dir;
    const auto file = dir / "transfer.json";
    writeFile(file, "older and wider");
    chmod(file.c_str(), 0644);

    journal::write(file, url, {"0123456789abcdef0123", "fedcba9876543210fedc"});
    const std::string text = readFile(file);
    // Neither the URL nor the ids contain a newline or a colon followed by a space, so finding
    // either could only mean indented or spaced JSON.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["url"], url);
    EXPECT_EQ(parsed["delivered"],
              nlohmann::json::array({"0123456789abcdef0123", "fedcba9876543210fedc"}));
    EXPECT_EQ(modeOf(file), 0600u);

    // With no ids the member must still be there as an empty array, not null or absent.
    journal::write(file, url, {});
    EXPECT_EQ(nlohmann::json::parse(readFile(file))["delivered"], nlohmann::json::array());
}

TEST(Journal, ReadsBackWhatItWrote) {
    TempDir dir;
    const auto file = dir / "transfer.json";
    journal::write(file, url, {"a-0123456789abcdef01", "b-0123456789abcdef01"});
    const auto content = journal::read(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->url, url);
    EXPECT_EQ(content->delivered,
              (std::vector<std::string>{"a-0123456789abcdef01", "b-0123456789abcdef01"}));
}

// The encoder builds the text by hand; it must stay what a JSON library writes for the same
// object, escapes included, and keep out what JSON cannot hold.
TEST(Journal, TheEncoderWritesWhatAJsonDumpWould) {
    // These are not instance ids; they are chosen for their escapes: quote, backslash, tab, a
    // control character and a two-byte UTF-8 letter that stays unescaped.
    const std::vector<std::string> ids = {"plain-0123456789abcd", "quote\"and\\back",
                                          "tab\tand\x01control", "\xc3\xa9 accented"};
    journal::Encoder encoder;
    // The library dumps object members in key order, so the encoder has to put "delivered" before
    // "url" to match byte for byte.
    EXPECT_EQ(encoder.bytes(url),
              nlohmann::json({{"url", url}, {"delivered", nlohmann::json::array()}}).dump());
    for (const auto& id : ids) EXPECT_TRUE(encoder.add(id)) << id;
    const std::string expected = nlohmann::json({{"url", url}, {"delivered", ids}}).dump();
    EXPECT_EQ(encoder.bytes(url), expected);
    EXPECT_EQ(journal::encode(url, ids), expected);

    EXPECT_FALSE(encoder.add("\xff not UTF-8"));  // left out, the rest stays
    EXPECT_EQ(encoder.bytes(url), expected);
    // A URL that is not UTF-8 yields no text at all, since there is nothing valid to leave in its
    // place.
    EXPECT_FALSE(encoder.bytes("\xff"));
    // Unlike the encoder's add, which drops the bad id and goes on, the one-call form gives
    // nothing if one id cannot be encoded.
    EXPECT_FALSE(journal::encode(url, {"a", "\xff"}));

    // Clearing forgets the ids added so far; the URL needs no reset because it is passed with each
    // call for the bytes.
    encoder.clear();
    EXPECT_TRUE(encoder.add("a"));
    EXPECT_EQ(encoder.bytes("u"), R"({"delivered":["a"],"url":"u"})");
}

TEST(Journal, ToleratesWhatItDidNotWriteButBelievesNoForeignId) {
    const std::string id = "0123456789abcdef0123";
    struct Case {
        const char* name;
        std::string text;
        bool usable;  // a JSON object naming only instance ids
        std::optional<std::string> url;
        std::vector<std::string> delivered;
    };
    // Two kinds of trouble are told apart. A delivered member of the wrong shape, such as an id
    // beside the number 1, counts as an empty list and the journal stays usable; a list of strings
    // with one that is no instance id, such as "a", makes the whole journal unusable, good ids
    // included.
    const Case cases[] = {
        {"escaped solidus and extra members",
         R"({"url":"http:\/\/x","delivered":[")" + id + R"("],"v":{"delivered":[1]}})",
         true,
         "http://x",
         {id}},
        {"url a number", R"({"url":5,"delivered":[")" + id + R"("]})", true, std::nullopt, {id}},
        {"a member named twice: the last counts",
         R"({"url":"u","url":5,"delivered":[],"delivered":[")" + id + R"("]})",
         true,
         std::nullopt,
         {id}},
        {"delivered missing", R"({"url":"u"})", true, "u", {}},
        {"delivered not an array", R"({"url":"u","delivered":"a"})", true, "u", {}},
        {"delivered an object", R"({"url":"u","delivered":{"x":")" + id + R"("}})", true, "u", {}},
        {"delivered mixes strings and numbers",
         R"({"url":"u","delivered":[")" + id + R"(",1]})",
         true,
         "u",
         {}},
        {"delivered holds an array",
         R"({"url":"u","delivered":[[")" + id + R"("]]})",
         true,
         "u",
         {}},
        {"an id that is not an instance id",
         R"({"url":"u","delivered":[")" + id + R"(","a"]})",
         false,
         std::nullopt,
         {}},
        {"an empty id", R"({"url":"u","delivered":[""]})", false, std::nullopt, {}},
        {"an id with a slash",
         R"({"url":"u","delivered":["../../0123456789abcdef0123"]})",
         false,
         std::nullopt,
         {}},
        {"a JSON array", R"(["u"])", false, std::nullopt, {}},
        {"two documents", R"({"url":"u"}{"url":"v"})", false, std::nullopt, {}},
        {"not JSON", "url=u", false, std::nullopt, {}},
        {"empty file", "", false, std::nullopt, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto file = dir / "transfer.json";
        writeFile(file, c.text);
        const auto content = journal::read(file);
        ASSERT_EQ(content.has_value(), c.usable) << c.name;
        if (!content) continue;
        EXPECT_EQ(content->url, c.url) << c.name;
        EXPECT_EQ(content->delivered, c.delivered) << c.name;
    }
    EXPECT_FALSE(journal::read(dir / "missing.json"));
}

// No larger than 50000 of the longest ids make it: a bigger file is not read at all, and a file
// of tiny entries stops at the first one that is not an id.
TEST(Journal, ReadsNoMoreThanTheLargestRealJournal) {
    TempDir dir;
    const auto file = dir / "transfer.json";
    std::vector<std::string> ids;
    for (int i = 0; i < 50000; ++i) {
        std::string id = std::to_string(i);
        // Pads each number with f to 64 characters, so the ids are distinct and equally long: 7
        // becomes 63 f's and a 7. With quotes and comma an id takes 67 bytes, about 3.35 million
        // for all 50000.
        ids.push_back(std::string(64 - id.size(), 'f') + id);
    }
    journal::write(file, url, ids);
    const auto largest = journal::read(file);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->delivered.size(), 50000u);

    std::string over = readFile(file);
    // The spaces go just before the closing brace, where JSON allows them, so the text still
    // parses to the same journal and only its size can be the reason for refusal.
    over.insert(over.size() - 1, std::string(64 * 1024, ' '));
    writeFile(file, over);
    EXPECT_FALSE(journal::read(file));

    std::string empties = R"({"url":"u","delivered":[)";
    // Three bytes an entry make about 3.0 million, less than the largest journal above, so size
    // alone would not rule this text out; the empty ids must.
    for (int i = 0; i < 1000000; ++i) empties += "\"\",";
    empties += "\"\"]}";
    EXPECT_FALSE(journal::decode(empties));
}

TEST(Journal, ExistenceAndRemoval) {
    TempDir dir;
    const auto file = dir / "transfer.json";
    EXPECT_FALSE(journal::exists(file));
    writeFile(file, "not even JSON");
    EXPECT_TRUE(journal::exists(file));  // only existence counts for the launch notice
    journal::remove(file);
    EXPECT_FALSE(journal::exists(file));
    journal::remove(file);  // nothing to remove is not an error
}

// A journal that is also another file's name is that file as much as the journal: it is not
// believed until the other name goes.
TEST(Journal, AJournalWithASecondNameIsNotBelieved) {
    TempDir dir;
    const auto file = dir / "transfer.json";
    journal::write(file, url, {"a-0123456789abcdef01"});
    // A hard link gives the same file a second name, raising its link count to 2 without changing
    // its content or mode.
    std::filesystem::create_hard_link(file, dir / "elsewhere.json");
    EXPECT_FALSE(journal::read(file));
    EXPECT_FALSE(journal::exists(file));

    // With one name left the untouched content is believed again, so the refusal above neither
    // deleted nor altered the journal.
    std::filesystem::remove(dir / "elsewhere.json");
    const auto content = journal::read(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->delivered, std::vector<std::string>{"a-0123456789abcdef01"});
}

TEST(Journal, AWriteThatCannotHappenIsSilent) {
    TempDir dir;
    // The parent directory does not exist: the write must return without throwing, and must not
    // create the directory to make room for itself.
    journal::write(dir / "missing" / "transfer.json", url, {"x"});
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace pralo
