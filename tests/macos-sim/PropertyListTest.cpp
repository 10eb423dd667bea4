/*
 * Checks the property list parsers from both sides: well-formed files must give the expected
 * top-level dictionary, and damaged or dishonest ones must give no result. Binary input is
 * assembled object by object with BinaryPlistWriter, whose calls hand back the object numbers that
 * containers refer to, so the order of those calls fixes the numbers that hand-written reference
 * bytes rely on. XML input is plain text. A table of bad inputs for either form drives one
 * parameterised test, which tries that form's own parser and then parsePlist, the entry point that
 * picks the form.
 */
#include "PropertyList.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "BinaryPlistWriter.hpp"
#include "MacSdk.h"

namespace pralo::macsim {
namespace {

using test::BinaryPlistWriter;
using test::bytesOf;

// An empty optional means that the file was refused. The bytes sit in a local so that they stay
// alive for the whole parse.
std::optional<PlistDictionary> readBinary(const std::string& file) {
    const auto bytes = bytesOf(file);
    return parseBinaryPlist(bytes);
}

// A binary property list ends in a trailer whose last eight bytes give the position of the offset
// table, most significant byte first. Final bytes 01 02 after six zeros thus give 0x0102, or 258.
// Expects a complete file, so that those eight bytes exist.
std::uint64_t tableOffsetOf(const std::string& file) {
    std::uint64_t value = 0;
    // Bytes go through unsigned char because plain char may be signed: 0x90 would then extend into
    // ones in all the higher bits and spoil the value gathered so far.
    for (std::size_t i = file.size() - 8; i < file.size(); ++i)
        value = value << 8 | static_cast<unsigned char>(file[i]);
    return value;
}

// An Info.plist's usual pair, and the file the hostile cases below start from.
std::string bundleFile(BinaryPlistWriter& w) {
    return w.file(w.stringDict(
        {{"CFBundleIdentifier", "org.example.viewer"}, {"CFBundleExecutable", "Viewer"}}));
}

// What bundleFile must read back as. The last tests hold the XML form of the same pair against it
// too.
const PlistDictionary bundleEntries = {{"CFBundleIdentifier", "org.example.viewer"},
                                       {"CFBundleExecutable", "Viewer"}};

// A file whose top dictionary names `value` under one key, where `value` is the last object
// before the offset table: whatever it claims past its bytes runs into the table.
std::string lastValue(std::string value) {
    BinaryPlistWriter w;
    // The order of these calls matters: the key becomes object 0, the dictionary object 1 and the
    // value object 2, which the reference bytes name by number. The dictionary can name object 2
    // before it is added, since a reference is just a number until the file is read.
    w.ascii("CFBundleIdentifier");
    // Object 1: {object 0: object 2}.
    const auto dict = w.raw(BinaryPlistWriter::marker(0xD, 1) + std::string("\x00\x02", 2));
    w.raw(std::move(value));
    return w.file(dict);
}

// `depth` arrays, each holding the next, under one key; the innermost holds a string.
std::string nestedArrays(int depth) {
    BinaryPlistWriter w;
    // Built from the inside out, so that each array names an object that already has its number.
    auto inner = w.ascii("bottom");
    for (int i = 0; i < depth; ++i) inner = w.array({inner});
    return w.file(w.dict({{w.ascii("Nested"), inner}}));
}

// A string comes back as text and a value of another kind as nullopt, so a caller can tell a key
// with an unusable value from an absent key. In a marker byte the upper half gives the kind and
// the lower half a size or count: \x43 is data of three bytes, \x23 a real of 2^3 = 8 bytes.
TEST(BinaryPlist, ReadsStringsAndTellsOtherKindsApart) {
    BinaryPlistWriter w;
    // Object 0, used three times below: as a plain value, inside an array, and as the set's single
    // reference. The cast to char there relies on references being one byte wide.
    const auto name = w.ascii("Viewer");
    const auto nested = w.dict({{w.ascii("Inner"), w.ascii("x")}});
    // Raw values with zero bytes inside are given with their length, since a string made from the
    // bare literal would end at the first zero. The literal for Blob is split because a, b and c
    // are hex digits and would be drawn into the \x43 escape. The sixteen-byte integer is accepted
    // as a value, though CountOfSixteenBytes below wants the same width refused as a count.
    const auto top = w.dict({
        {w.ascii("CFBundleExecutable"), name},
        {w.ascii("CFBundleName"), w.utf16(u"Visualizador \u00e9 \U0001D54D")},
        {w.ascii("Count"), w.integer(-5)},
        {w.ascii("Enabled"), w.boolean(true)},
        {w.ascii("Types"), w.array({w.ascii("dcm"), name})},
        {w.ascii("Nested"), nested},
        {w.ascii("Ratio"), w.raw(std::string("\x23\x3f\xe0\0\0\0\0\0\0", 9))},
        {w.ascii("Built"), w.raw(std::string("\x33\x41\xc0\0\0\0\0\0\0", 9))},
        {w.ascii("Blob"), w.raw("\x43"
                                "abc")},
        {w.ascii("Archive"), w.raw("\x80\x01")},
        {w.ascii("Set"), w.raw(BinaryPlistWriter::marker(0xC, 1) + static_cast<char>(name))},
        {w.ascii("Big"), w.raw("\x14" + std::string(16, '\x01'))},
    });
    const auto info = readBinary(w.file(top));
    ASSERT_TRUE(info);
    // UTF-16 turns into UTF-8: U+00E9 becomes C3 A9, and U+1D54D, stored as the surrogate pair
    // D835 DD4D, becomes F0 9D 95 8D. Inner is absent because entries of nested dictionaries are
    // not lifted to the top.
    const PlistDictionary expected = {
        {"CFBundleExecutable", "Viewer"},
        {"CFBundleName", "Visualizador \xc3\xa9 \xf0\x9d\x95\x8d"},
        {"Count", std::nullopt},
        {"Enabled", std::nullopt},
        {"Types", std::nullopt},
        {"Nested", std::nullopt},
        {"Ratio", std::nullopt},
        {"Built", std::nullopt},
        {"Blob", std::nullopt},
        {"Archive", std::nullopt},
        {"Set", std::nullopt},
        {"Big", std::nullopt},
    };
    EXPECT_EQ(*info, expected);
}

TEST(BinaryPlist, ReadsEveryWidthOfOffsetsAndReferences) {
    // The pairs hold the reference size, then the offset size. Three and five bytes match no
    // native integer, so they catch a reader that picks a type by size instead of gathering the
    // bytes one by one. The leading std::pair gives the brace pairs after it their type.
    for (const auto& [refSize, offsetSize] :
         {std::pair{1u, 1u}, {2u, 1u}, {1u, 2u}, {4u, 4u}, {8u, 8u}, {3u, 5u}}) {
        BinaryPlistWriter w(refSize, offsetSize);
        // Comparing the optional with a plain dictionary also fails when the file was refused, so
        // no separate check for a result is needed.
        EXPECT_EQ(readBinary(bundleFile(w)), bundleEntries) << refSize << "/" << offsetSize;
    }
}

TEST(BinaryPlist, ReadsCountsThatFollowTheirMarker) {
    // A count up to 14 fits in the marker's lower half; 15 there says that an integer with the
    // count follows. Twenty references and 300 characters both need that, and 300 takes a two-byte
    // integer. The long string also pushes later objects past offset 255, hence offsets of two
    // bytes.
    BinaryPlistWriter w(1, 2);
    const std::string longName(300, 'v');
    std::vector<std::uint64_t> many;
    for (int i = 0; i < 20; ++i) many.push_back(w.ascii("t" + std::to_string(i)));
    const auto info = readBinary(
        w.file(w.dict({{w.ascii("Long"), w.ascii(longName)}, {w.ascii("Many"), w.array(many)}})));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("Long"), longName);
    EXPECT_EQ(info->at("Many"), std::nullopt);
}

// Sharing is legal and common (writers keep one copy of a repeated string). Each array here
// holds the next one twice: walked naively that is 2^40 visits; read once per object it is 40.
TEST(BinaryPlist, ReadsASharedObjectOnce) {
    BinaryPlistWriter w;
    auto inner = w.ascii("leaf");
    // Forty arrays and the dictionary around them make 41 levels, so maxPlistDepth must stay at 41
    // or more for this file to be read.
    for (int i = 0; i < 40; ++i) inner = w.array({inner, inner});
    const auto same = w.ascii("org.example.viewer");
    const auto start = std::chrono::steady_clock::now();
    const auto info = readBinary(
        w.file(w.dict({{w.ascii("Ladder"), inner}, {w.ascii("A"), same}, {w.ascii("B"), same}})));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("A"), "org.example.viewer");
    EXPECT_EQ(info->at("B"), "org.example.viewer");
    // Five seconds leaves ample room for a slow machine, while 2^40 visits would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(BinaryPlist, ReadsNestingUpToItsBound) {
    // The top dictionary takes one level, so maxPlistDepth - 1 arrays just fit inside it and one
    // more is refused. The string at the bottom adds none: the XML test meets the bound at the
    // same depth without one.
    EXPECT_TRUE(readBinary(nestedArrays(maxPlistDepth - 1)));
    EXPECT_FALSE(readBinary(nestedArrays(maxPlistDepth)));
}

// A bad file and the name its test is listed under. The file is a function, so it is built when
// its case runs and not while the table is set up.
struct HostileCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits or underscores.
    const char* name;
    std::function<std::string()> file;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// HostileCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileBinaryPlist : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBinaryPlist, IsRefused) {
    const std::string file = GetParam().file();
    EXPECT_FALSE(readBinary(file));
    // The bundle reader takes the same path: it tells the forms apart, then refuses.
    EXPECT_FALSE(parsePlist(bytesOf(file)));
}

// The file has three objects: key 0, value 1 and dictionary 2. The cases below count on this:
// topObject = 3 is the first number past the end, objectCount = 4 asks for one table entry more
// than there is, and an entry for 2 in offsets moves the top dictionary itself.
std::string withLies(const BinaryPlistWriter::Lies& lies) {
    BinaryPlistWriter w;
    const auto top = w.stringDict({{"CFBundleIdentifier", "org.example.viewer"}});
    return w.file(top, lies);
}

// Puts raw bytes under a valid key in an otherwise sound file, so that a refusal comes from the
// value's kind, size or content. Unlike in lastValue, the dictionary follows the value.
std::string valueOfKind(std::string value) {
    BinaryPlistWriter w;
    return w.file(w.dict({{w.ascii("CFBundleIdentifier"), w.raw(std::move(value))}}));
}

// Ordered roughly as a reader meets the data: magic and trailer, offsets, counts, content of
// values, references and cycles, then keys and the top object. The extreme numbers target
// arithmetic: for HugeTopObject, a check written as index + 1 <= count would wrap to zero and
// pass. In the UTF-16 cases \0a is a zero byte followed by the letter a, so LoneHighSurrogate ends
// on D800 with no unit left to pair it with.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBinaryPlist,
    ::testing::Values(
        HostileCase{"Empty", [] { return std::string(); }},
        HostileCase{"MagicOnly", [] { return std::string("bplist00"); }},
        HostileCase{"AnotherVersion",
                    [] {
                        BinaryPlistWriter w;
                        std::string file = bundleFile(w);
                        // Byte 7 is the last character of bplist00, so the file now calls itself
                        // bplist01.
                        file[7] = '1';
                        return file;
                    }},
        HostileCase{"TrailerCutShort",
                    [] {
                        BinaryPlistWriter w;
                        std::string file = bundleFile(w);
                        // The trailer is located from the end of the file, so losing one byte
                        // shifts all of its fields.
                        file.pop_back();
                        return file;
                    }},
        HostileCase{"OffsetSizeZero", [] { return withLies({.offsetSize = 0}); }},
        HostileCase{"OffsetSizeNine", [] { return withLies({.offsetSize = 9}); }},
        HostileCase{"RefSizeZero", [] { return withLies({.refSize = 0}); }},
        HostileCase{"NoObjects", [] { return withLies({.objectCount = 0}); }},
        HostileCase{"TopPastTheObjects", [] { return withLies({.topObject = 3}); }},
        HostileCase{"HugeTopObject", [] { return withLies({.topObject = ~0ull}); }},
        HostileCase{"TablePastTheFile", [] { return withLies({.tableOffset = 1ull << 62}); }},
        HostileCase{"TableInTheHeader", [] { return withLies({.tableOffset = 4}); }},
        HostileCase{"TableRunningIntoTheTrailer", [] { return withLies({.objectCount = 4}); }},
        // 2^61 entries of 8 bytes overflow 64 bits back to a small size.
        HostileCase{"TableSizeOverflowing",
                    [] { return withLies({.objectCount = 1ull << 61, .offsetSize = 8}); }},
        HostileCase{"ObjectInTheHeader",
                    [] {
                        // Offset 3 lies inside the eight-byte magic, where no object can start.
                        return withLies({.offsets = {{2, 3}}});
                    }},
        HostileCase{"ObjectPastTheFile",
                    [] {
                        // 250 still fits in a one-byte offset but lies beyond the end of so small
                        // a file.
                        return withLies({.offsets = {{2, 250}}});
                    }},
        HostileCase{"ObjectInTheOffsetTable",
                    [] {
                        BinaryPlistWriter w;
                        const auto top = w.stringDict({{"CFBundleIdentifier", "org.example"}});
                        // The file is built twice from one writer: the first build tells where the
                        // table starts, the second points the dictionary at that byte, the first
                        // one past the objects.
                        const auto table = tableOffsetOf(w.file(top));
                        return w.file(top, {.offsets = {{top, table}}});
                    }},
        HostileCase{"StringPastItsBytes",
                    [] {
                        // \x5E promises 14 characters and five follow, so the other nine would
                        // come out of the offset table and what lies after it.
                        return lastValue(
                            "\x5E"
                            "short");
                    }},
        HostileCase{"DataPastItsBytes",
                    [] {
                        // \x4F leaves the count to the integer after it, \x10\x40, which is one
                        // byte with the value 64, yet only three bytes of data follow.
                        return lastValue(
                            "\x4F\x10\x40"
                            "abc");
                    }},
        HostileCase{"ArrayPastItsReferences", [] { return lastValue("\xA9\x01"); }},
        HostileCase{"CountNotAnInteger",
                    [] {
                        // The lower half of \x5F calls for an integer next, and \x50 is the marker
                        // of an empty string.
                        return lastValue(
                            "\x5F\x50"
                            "abc");
                    }},
        HostileCase{"CountOfEightBytesPastTheFile",
                    [] { return lastValue("\x5F\x13" + std::string(8, '\xFF') + "abc"); }},
        HostileCase{"CountOfSixteenBytes",
                    [] { return lastValue("\x5F\x14" + std::string(16, '\0') + "abc"); }},
        HostileCase{"CountCutShort", [] { return lastValue("\x5F\x11"); }},
        HostileCase{"AsciiWithAHighByte",
                    [] {
                        // 0xE9 is above 0x7F and so not ASCII. Copied through unchanged, it would
                        // also make the resulting text invalid UTF-8.
                        return valueOfKind(
                            "\x54"
                            "caf\xE9");
                    }},
        HostileCase{"AsciiWithNul",
                    [] {
                        // The count of three is right, but code that treats the value as a C
                        // string would see just the a. The explicit length of four keeps the
                        // literal from being cut in the same way.
                        return valueOfKind(
                            std::string("\x53"
                                        "a\0b",
                                        4));
                    }},
        HostileCase{"Utf16WithNul", [] { return valueOfKind(std::string("\x61\0\0", 3)); }},
        HostileCase{"LoneHighSurrogate",
                    [] { return valueOfKind(std::string("\x62\0a\xD8\x00", 5)); }},
        HostileCase{"LoneLowSurrogate",
                    [] { return valueOfKind(std::string("\x62\xDC\x00\0a", 5)); }},
        HostileCase{"HighSurrogateThenLetter",
                    [] { return valueOfKind(std::string("\x62\xD8\x00\0a", 5)); }},
        HostileCase{"Null", [] { return valueOfKind(std::string(1, '\0')); }},
        HostileCase{"Fill", [] { return valueOfKind("\x0F"); }},
        HostileCase{"UnknownKind7", [] { return valueOfKind("\x70"); }},
        HostileCase{"UnknownKind9", [] { return valueOfKind("\x90"); }},
        HostileCase{"UnknownKindB", [] { return valueOfKind("\xB0"); }},
        HostileCase{"UnknownKindE", [] { return valueOfKind("\xE0"); }},
        HostileCase{"UnknownKindF", [] { return valueOfKind("\xF0"); }},
        HostileCase{"IntegerOf32Bytes", [] { return valueOfKind("\x15" + std::string(32, '\1')); }},
        HostileCase{"RealOf2Bytes", [] { return valueOfKind(std::string("\x21\0\0", 3)); }},
        HostileCase{"DateOf4Bytes", [] { return valueOfKind(std::string("\x32\0\0\0\0", 5)); }},
        HostileCase{"ReferencePastTheObjects",
                    [] {
                        BinaryPlistWriter w;
                        // 200 fits in a one-byte reference, but the file has nowhere near that
                        // many objects.
                        return w.file(w.dict({{w.ascii("CFBundleIdentifier"), 200}}));
                    }},
        HostileCase{"ArrayHoldingItself",
                    [] {
                        BinaryPlistWriter w;
                        const auto key = w.ascii("Types");
                        // The key is object 0, so this array is object 1 and its reference \x01
                        // names itself. Following it without a guard would recurse without end.
                        const auto self = w.raw(BinaryPlistWriter::marker(0xA, 1) + "\x01");
                        return w.file(w.dict({{key, self}}));
                    }},
        HostileCase{"ArraysHoldingEachOther",
                    [] {
                        BinaryPlistWriter w;
                        const auto key = w.ascii("Types");
                        // This array is object 1 and names object 2, which is added next and names
                        // object 1. A check for direct self-reference alone would miss such a
                        // cycle.
                        const auto first = w.raw(BinaryPlistWriter::marker(0xA, 1) + "\x02");
                        w.raw(BinaryPlistWriter::marker(0xA, 1) + "\x01");
                        return w.file(w.dict({{key, first}}));
                    }},
        HostileCase{"DictionaryHoldingItself",
                    [] {
                        BinaryPlistWriter w;
                        w.ascii("Self");
                        // Object 1: {object 0: object 1}.
                        return w.file(
                            w.raw(BinaryPlistWriter::marker(0xD, 1) + std::string("\x00\x01", 2)));
                    }},
        HostileCase{"NestedPastTheBound", [] { return nestedArrays(maxPlistDepth + 10); }},
        HostileCase{"KeyNotAString",
                    [] {
                        BinaryPlistWriter w;
                        // The integer is a sound object, but the result is keyed by strings and
                        // has no place for it.
                        return w.file(w.dict({{w.integer(1), w.ascii("org.example")}}));
                    }},
        HostileCase{"KeyNamedTwice",
                    [] {
                        BinaryPlistWriter w;
                        // Refused instead of picking one: if the first entry won in one reader and
                        // the last in another, they would take the same bundle for two different
                        // ones.
                        return w.file(w.stringDict({{"CFBundleIdentifier", "org.example.viewer"},
                                                    {"CFBundleIdentifier", "org.evil"}}));
                    }},
        HostileCase{"OneKeyObjectTwice",
                    [] {
                        BinaryPlistWriter w;
                        // Here both entries refer to the same key object, so the repeat is in the
                        // references themselves and not just in equal text.
                        const auto key = w.ascii("CFBundleIdentifier");
                        return w.file(w.dict({{key, w.ascii("a")}, {key, w.ascii("b")}}));
                    }},
        HostileCase{"TopIsAnArray",
                    [] {
                        BinaryPlistWriter w;
                        // The array is well formed, but the parser returns a dictionary, so a top
                        // object of another kind leaves it nothing to return.
                        return w.file(w.array({w.ascii("CFBundleIdentifier")}));
                    }},
        HostileCase{"TopIsAString",
                    [] {
                        BinaryPlistWriter w;
                        return w.file(w.ascii("org.example.viewer"));
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(XmlPlist, ReadsWhatAWriterPutsInAnInfoPlist) {
    // Has the XML declaration and document type that most of the shorter texts below leave out.
    // The base64 is indented and broken over two lines, so whitespace inside data must be
    // accepted, and integers may be negative or hexadecimal.
    const auto info = parseXmlPlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Viewer</string>
	<key>CFBundleIdentifier</key>
	<string>org.example.viewer</string>
	<key>CFBundleName</key>
	<string>Visualiza&#231;&#xE3;o &amp; &lt;laudos&gt; &quot;&apos;</string>
	<key>Spaces</key>
	<string>   </string>
	<key>Raw</key>
	<string><![CDATA[a <b> & c]]></string>
	<key>Empty</key>
	<string/>
	<key>LSMinimumSystemVersion</key>
	<integer>-12</integer>
	<key>Hex</key>
	<integer>0x1F</integer>
	<key>Ratio</key>
	<real>2.5e-3</real>
	<key>Built</key>
	<date>2024-01-02T03:04:05Z</date>
	<key>Icon</key>
	<data>
	AAEC
	Aw==
	</data>
	<key>HighRes</key>
	<true/>
	<key>Hidden</key>
	<false/>
	<key>CFBundleDocumentTypes</key>
	<array>
		<dict>
			<key>CFBundleTypeName</key>
			<string>DICOM</string>
		</dict>
	</array>
</dict>
</plist>
)");
    ASSERT_TRUE(info);
    // Character references become UTF-8: &#231; gives C3 A7 and &#xE3; gives C3 A3. Spaces in a
    // string are kept, and CDATA passes its markup through as text. CFBundleTypeName does not
    // appear, since it belongs to a dictionary inside an array.
    const PlistDictionary expected = {
        {"CFBundleExecutable", "Viewer"},
        {"CFBundleIdentifier", "org.example.viewer"},
        {"CFBundleName", "Visualiza\xc3\xa7\xc3\xa3o & <laudos> \"'"},
        {"Spaces", "   "},
        {"Raw", "a <b> & c"},
        {"Empty", ""},
        {"LSMinimumSystemVersion", std::nullopt},
        {"Hex", std::nullopt},
        {"Ratio", std::nullopt},
        {"Built", std::nullopt},
        {"Icon", std::nullopt},
        {"HighRes", std::nullopt},
        {"Hidden", std::nullopt},
        {"CFBundleDocumentTypes", std::nullopt},
    };
    EXPECT_EQ(*info, expected);
}

// Expects a depth of at least one: without an array the key would have no value, and the text
// would be refused for that instead.
std::string xmlNested(int depth) {
    std::string text = "<plist><dict><key>Nested</key>";
    for (int i = 0; i < depth; ++i) text += "<array>";
    for (int i = 0; i < depth; ++i) text += "</array>";
    return text + "</dict></plist>";
}

TEST(XmlPlist, ReadsNestingUpToItsBound) {
    // As in the binary form, the dictionary uses up one level of the bound.
    EXPECT_TRUE(parseXmlPlist(xmlNested(maxPlistDepth - 1)));
    EXPECT_FALSE(parseXmlPlist(xmlNested(maxPlistDepth)));
}

// Holds the text itself where HostileCase holds a function, as these inputs are short enough to
// build with the table.
struct MalformedXml {
    const char* name;
    std::string text;
};

void PrintTo(const MalformedXml& c, std::ostream* out) {
    *out << c.name;
}

class MalformedXmlPlist : public ::testing::TestWithParam<MalformedXml> {};

// Both calls must refuse: parseXmlPlist directly, and parsePlist after it has chosen a form for
// the same bytes.
TEST_P(MalformedXmlPlist, IsRefused) {
    EXPECT_FALSE(parseXmlPlist(GetParam().text));
    EXPECT_FALSE(parsePlist(bytesOf(GetParam().text)));
}

// Wraps entries in the least markup that is still accepted; the form test near the end reads such
// a text successfully, with no declaration or document type.
std::string inDict(const std::string& entries) {
    return "<plist><dict>" + entries + "</dict></plist>";
}

// Several cases sit just past a limit. 0x110000 is one above the last Unicode code point, and
// 99999999999999999999 is about 10^20, where 64 bits end near 1.8 * 10^19. C3 28 has a lead byte
// without its continuation, C0 AF spells a slash in two bytes instead of one, and ED A0 80 encodes
// the surrogate D800. AAE is one character short of a base64 group of four.
// EntityOfTheDocumentType declares its entity properly and must still be refused: entities from
// the document are not expanded.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedXmlPlist,
    ::testing::Values(
        MalformedXml{"Empty", ""}, MalformedXml{"NotXml", "CFBundleIdentifier = viewer"},
        MalformedXml{"Unclosed", "<plist><dict><key>a</key><string>b</string></dict>"},
        MalformedXml{"NoPlistElement", "<dict><key>a</key><string>b</string></dict>"},
        MalformedXml{"EmptyPlist", "<plist/>"},
        MalformedXml{"TwoTopValues", "<plist><dict/><dict/></plist>"},
        MalformedXml{"TwoRoots", "<plist><dict/></plist><plist><dict/></plist>"},
        MalformedXml{"TextAfterTheRoot", "<plist><dict/></plist>trailing"},
        MalformedXml{"TextInThePlist", "<plist>stray<dict/></plist>"},
        MalformedXml{"TopIsAnArray", "<plist><array/></plist>"},
        MalformedXml{"TopIsAString", "<plist><string>org.example</string></plist>"},
        MalformedXml{"KeyWithoutValue", inDict("<key>a</key>")},
        MalformedXml{"ValueWithoutKey", inDict("<string>a</string>")},
        MalformedXml{"ValueBeforeKey", inDict("<string>a</string><key>b</key>")},
        MalformedXml{"KeyOutsideADictionary", inDict("<key>a</key><array><key>b</key></array>")},
        MalformedXml{"KeyNamedTwice", inDict("<key>CFBundleIdentifier</key><string>a</string>"
                                             "<key>CFBundleIdentifier</key><string>b</string>")},
        MalformedXml{"UnknownElement", inDict("<key>a</key><colour>red</colour>")},
        MalformedXml{"ElementInAString", inDict("<key>a</key><string>x<b/>y</string>")},
        MalformedXml{"ElementInAKey", inDict("<key>a<b/></key><string>x</string>")},
        MalformedXml{"TextInADictionary", inDict("stray<key>a</key><string>b</string>")},
        MalformedXml{"UndeclaredEntity", inDict("<key>a</key><string>&viewer;</string>")},
        MalformedXml{"EntityOfTheDocumentType",
                     "<!DOCTYPE plist [<!ENTITY id \"org.evil\">]>" +
                         inDict("<key>CFBundleIdentifier</key><string>&id;</string>")},
        MalformedXml{"UnendedReference", inDict("<key>a</key><string>&amp</string>")},
        MalformedXml{"NulReference", inDict("<key>a</key><string>&#0;</string>")},
        MalformedXml{"SurrogateReference", inDict("<key>a</key><string>&#xD800;</string>")},
        MalformedXml{"ReferencePastUnicode", inDict("<key>a</key><string>&#x110000;</string>")},
        MalformedXml{"EmptyReference", inDict("<key>a</key><string>&#x;</string>")},
        MalformedXml{"InvalidUtf8", inDict("<key>a</key><string>\xC3\x28</string>")},
        MalformedXml{"OverlongUtf8", inDict("<key>a</key><string>\xC0\xAF</string>")},
        MalformedXml{"EncodedSurrogate", inDict("<key>a</key><string>\xED\xA0\x80</string>")},
        MalformedXml{"IntegerWithLetters", inDict("<key>a</key><integer>12a</integer>")},
        MalformedXml{"IntegerPast64Bits",
                     inDict("<key>a</key><integer>99999999999999999999</integer>")},
        MalformedXml{"EmptyInteger", inDict("<key>a</key><integer/>")},
        MalformedXml{"RealWithTwoPoints", inDict("<key>a</key><real>1.2.3</real>")},
        MalformedXml{"DateInMonth13", inDict("<key>a</key><date>2024-13-01T00:00:00Z</date>")},
        MalformedXml{"DateWithoutZone", inDict("<key>a</key><date>2024-01-01T00:00:00</date>")},
        MalformedXml{"DataNotBase64", inDict("<key>a</key><data>@@@@</data>")},
        MalformedXml{"DataCutShort", inDict("<key>a</key><data>AAE</data>")},
        MalformedXml{"TrueWithText", inDict("<key>a</key><true>yes</true>")},
        MalformedXml{"NestedPastTheBound", xmlNested(maxPlistDepth + 10)}),
    [](const ::testing::TestParamInfo<MalformedXml>& info) {
        return std::string(info.param.name);
    });

// The same two entries go through parsePlist in both forms and must come out equal. The second
// text starts with a tag instead of bplist00.
TEST(Plist, TellsTheFormsApartByTheBinaryMagic) {
    BinaryPlistWriter w;
    EXPECT_EQ(parsePlist(bytesOf(bundleFile(w))), bundleEntries);
    EXPECT_EQ(parsePlist(bytesOf(inDict("<key>CFBundleIdentifier</key><string>org.example.viewer"
                                        "</string><key>CFBundleExecutable</key><string>Viewer"
                                        "</string>"))),
              bundleEntries);
}

TEST(Plist, RefusesAFileOverTheBound) {
    std::string big = "<plist><dict><key>Pad</key><string>";
    // The value alone fills the bound, and the 59 bytes of markup around it carry the text over.
    // It is otherwise well formed, so size is the one reason to refuse it.
    big += std::string(maxPlistBytes, 'x');
    big += "</string></dict></plist>";
    EXPECT_FALSE(parseXmlPlist(big));
}

}  // namespace
}  // namespace pralo::macsim
