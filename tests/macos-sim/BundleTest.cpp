/*
 * Puts application bundles, sound and broken, in temporary folders and checks what the Core
 * Foundation calls behind MacSdk.h make of them. A path goes through urlOf into CFBundleCreate,
 * and the bundle then yields its identifier and its program's URL, which textOf and pathOf turn
 * back into strings to compare. Results of Create and Copy calls go into Owned, which releases
 * them when the scope ends; the identifier from a Get call belongs to the bundle, so it is used
 * only while that bundle lives. The last tests cover paths alone, misuse that must end the
 * process, and the same calls made from a C source.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "BinaryPlistWriter.hpp"
#include "MacSdk.h"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

// Both have C linkage, since a C source defines them. The second takes the folder's bytes with
// their count, which leaves out the closing NUL.
extern "C" int macsimFullSyncFromC(int fd);
extern "C" long macsimIdentifierLengthFromC(const char* folder, long size);

namespace pralo::macsim {
namespace {

using pralo::test::TempDir;
using pralo::test::writeFile;
namespace fs = std::filesystem;

// Releases a reference the test was given, whatever the test's outcome.
template <class Ref>
class Owned {
  public:
    // The reference type is deduced from the argument, so Owned url(urlOf(...)) needs no template
    // argument. The object takes over the caller's reference and does not retain another.
    explicit Owned(Ref ref = nullptr) : ref_(ref) {}
    ~Owned() {
        // A null is legitimate here, as several tests expect no bundle or no URL, but CFRelease
        // ends the process when given one.
        if (ref_) CFRelease(ref_);
    }
    // A copy would hold the same reference without a retain of its own, and the object would be
    // released twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // Lends the reference: the caller must not release it or keep it beyond this object.
    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

  private:
    Ref ref_;
};

// The caller owns the result and must release it. The length goes along as a count, so no NUL is
// needed, and the final true declares the path a folder without looking at the disk.
CFURLRef urlOf(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const UInt8*>(path.data()),
                                                   static_cast<CFIndex>(path.size()), true);
}

// With resolve, a relative URL is made absolute against the folder it was created in; without it,
// the path comes back as it was given. A failed call gives "(none)", which none of the expected
// paths equals, so the comparison fails with a readable text.
std::string pathOf(CFURLRef url, bool resolve = true) {
    UInt8 path[PATH_MAX];
    if (!CFURLGetFileSystemRepresentation(url, resolve, path, sizeof path)) return "(none)";
    return reinterpret_cast<const char*>(path);
}

std::string textOf(CFStringRef text) {
    // The worst case for the text's length, plus the NUL: 18 units may take 54 bytes, so the
    // buffer gets 55.
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (!CFStringGetCString(text, buffer.data(), size, kCFStringEncodingUTF8)) return "(none)";
    // Cuts the buffer from its worst-case size to the bytes written before the NUL; otherwise the
    // padding would take part in comparisons.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// The entries go in unescaped, so they must already be well-formed XML: keys, each followed by its
// value.
std::string xmlInfo(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

// Its identifier is 18 characters long. The buffers of 19 and 18 bytes, the maximum of 54 and the
// length expected from C all rest on that, so a change here must be carried to them.
const std::string viewerInfo = xmlInfo(
    "<key>CFBundleIdentifier</key><string>org.example.viewer</string>"
    "<key>CFBundleExecutable</key><string>Viewer</string>");

// Application bundles in a temporary folder: Name.app/Contents/Info.plist and, when named, an
// executable program in Contents/MacOS.
class Bundles : public ::testing::Test {
  protected:
    // Contents/MacOS is made even when no program is wanted, so an empty name leaves a bundle with
    // an empty program folder. Returns the path of the bundle, not of its Info.plist.
    fs::path make(const std::string& name, const std::string& infoPlist,
                  const std::string& program = "Viewer") {
        const fs::path bundle = dir / name;
        fs::create_directories(bundle / "Contents" / "MacOS");
        writeFile(bundle / "Contents" / "Info.plist", infoPlist);
        if (!program.empty()) {
            writeFile(bundle / "Contents" / "MacOS" / program, "#!/bin/sh\nexit 0\n");
            fs::permissions(bundle / "Contents" / "MacOS" / program, fs::perms::owner_all);
        }
        return bundle;
    }

    // The framework builds a new fixture for each test, so bundles of the same name in different
    // tests do not meet.
    TempDir dir;
};

// A real writer's Info.plist in either form: Python's plistlib, which Debian ships.
std::string plistlibInfo(const TempDir& dir, const char* format) {
    static const char* const script = R"(
import datetime, plistlib, sys
info = {
    "CFBundleIdentifier": "org.ex\u00e4mple.\U0001D54Diewer",
    "CFBundleExecutable": "Viewer",
    "CFBundleName": "Visualizador",
    "CFBundleVersion": "3.2.1",
    "LSMinimumSystemVersion": "10.13",
    "NSHighResolutionCapable": True,
    "CFBundleDocumentTypes": [{"CFBundleTypeName": "DICOM", "LSItemContentTypes": ["org.nema.dicom"]}],
    "Build": 1234567890123,
    "Ratio": 0.25,
    "Released": datetime.datetime(2024, 1, 2, 3, 4, 5),
    "Icon": bytes(range(40)),
}
with open(sys.argv[1], "wb") as out:
    plistlib.dump(info, out, fmt=getattr(plistlib, sys.argv[2]))
)";
    const fs::path out = dir / (std::string(format) + ".plist");
    // With -c, sys.argv[1] is the output path and sys.argv[2] the format's name. This is EXPECT
    // because ASSERT returns without a value, which a function returning a string does not allow.
    EXPECT_EQ(pralo::test::runProgram({"/usr/bin/python3", "-c", script, out.string(), format}), 0)
        << "needs /usr/bin/python3 with plistlib";
    return pralo::test::readFile(out);
}

TEST_F(Bundles, ReadAnInfoPlistThatPlistlibWrote) {
    for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
        SCOPED_TRACE(format);
        const std::string info = plistlibInfo(dir, format);
        // Makes sure that the two rounds really feed different formats; otherwise one of the
        // readers could go untested.
        ASSERT_EQ(info.starts_with("bplist00"), std::string(format) == "FMT_BINARY");
        const fs::path folder = make(std::string(format) + ".app", info);

        const Owned url(urlOf(folder.string()));
        const Owned bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
        ASSERT_TRUE(bundle);
        const CFStringRef identifier = CFBundleGetIdentifier(bundle.get());
        ASSERT_NE(identifier, nullptr);
        // The expected text is UTF-8 spelled in bytes: two for the accented letter, four for the
        // one outside the basic plane.
        EXPECT_EQ(textOf(identifier), "org.ex\xc3\xa4mple.\xf0\x9d\x95\x8diewer");
        // In UTF-16 units: the letter outside the basic plane counts twice.
        EXPECT_EQ(CFStringGetLength(identifier), 19);
        // Compares pointers, not text: a second call must hand out the same string, not a new one
        // that somebody would have to release.
        EXPECT_EQ(CFBundleGetIdentifier(bundle.get()), identifier);  // the bundle's own

        const Owned program(CFBundleCopyExecutableURL(bundle.get()));
        ASSERT_TRUE(program);
        EXPECT_EQ(pathOf(program.get()), (folder / "Contents" / "MacOS" / "Viewer").string());
    }
}

TEST_F(Bundles, CopyTheIdentifierOnlyWhereItFitsWithItsNul) {
    const Owned url(urlOf(make("Viewer.app", viewerInfo).string()));
    const Owned bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
    ASSERT_TRUE(bundle);
    const CFStringRef identifier = CFBundleGetIdentifier(bundle.get());
    ASSERT_NE(identifier, nullptr);
    const std::string expected = "org.example.viewer";
    ASSERT_EQ(CFStringGetLength(identifier), static_cast<CFIndex>(expected.size()));
    // A UTF-16 unit needs at most three bytes in UTF-8, hence 18 * 3. A surrogate pair takes four
    // bytes for its two units and stays below that.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(18, kCFStringEncodingUTF8), 54);
    // Three times this length does not fit in a CFIndex, so the answer must be kCFNotFound and not
    // a wrapped number.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(LONG_MAX / 2, kCFStringEncodingUTF8), kCFNotFound);

    // 18 characters and the NUL.
    char exact[19];
    EXPECT_TRUE(CFStringGetCString(identifier, exact, sizeof exact, kCFStringEncodingUTF8));
    EXPECT_STREQ(exact, expected.c_str());
    // Room for every character but not for the NUL, which must count as a failure and not as a
    // shortened text.
    char shortByOne[18];
    std::memset(shortByOne, '#', sizeof shortByOne);
    EXPECT_FALSE(
        CFStringGetCString(identifier, shortByOne, sizeof shortByOne, kCFStringEncodingUTF8));
    const CFStringEncoding ascii = 0x0600;
    // The same buffer held this text a moment ago, so only the encoding can be the cause of the
    // refusal.
    EXPECT_FALSE(CFStringGetCString(identifier, exact, sizeof exact, ascii));
}

struct MissingCase {
    const char* name;
    // What goes between the dict tags of the Info.plist.
    std::string entries;
    const char* program;  // made in Contents/MacOS ("" for none; ending in / for a folder)
    // Whether an identifier, and below it a program URL, is expected; the two are judged
    // independently.
    bool identifier;
    bool executable;
};

// Found by the framework through the type's namespace; without it a failing row would be printed
// as raw bytes.
void PrintTo(const MissingCase& c, std::ostream* out) {
    *out << c.name;
}

class BundleKeys : public Bundles, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(BundleKeys, GiveOnlyWhatTheInfoPlistAndTheFolderHold) {
    const MissingCase& c = GetParam();
    // The empty program name keeps make from adding its default Viewer, so the folder holds just
    // what the row asks for.
    const fs::path folder = make("Viewer.app", xmlInfo(c.entries), "");
    const std::string program = c.program;
    if (program.ends_with('/')) {
        fs::create_directories(folder / "Contents" / "MacOS" / program);
    } else if (!program.empty()) {
        writeFile(folder / "Contents" / "MacOS" / program, "#!/bin/sh\n");
    }
    const Owned url(urlOf(folder.string()));
    const Owned bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
    // The bundle itself must exist in each row, even with an empty dictionary: a missing or
    // unusable key costs only its own answer.
    ASSERT_TRUE(bundle);
    EXPECT_EQ(CFBundleGetIdentifier(bundle.get()) != nullptr, c.identifier);
    const Owned executable(CFBundleCopyExecutableURL(bundle.get()));
    EXPECT_EQ(static_cast<bool>(executable), c.executable);
}

// Each row spoils one thing. NoKeys has a program on the disk that nothing names, so it must not
// be guessed; IdentifierNotAString still expects its program; an empty identifier counts as
// present, while an empty program name does not. The names become part of the test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleKeys,
    ::testing::Values(
        MissingCase{"Both",
                    "<key>CFBundleIdentifier</key><string>org.example</string>"
                    "<key>CFBundleExecutable</key><string>Viewer</string>",
                    "Viewer", true, true},
        MissingCase{"NoKeys", "", "Viewer", false, false},
        MissingCase{"IdentifierNotAString",
                    "<key>CFBundleIdentifier</key><integer>7</integer>"
                    "<key>CFBundleExecutable</key><string>Viewer</string>",
                    "Viewer", false, true},
        MissingCase{"EmptyIdentifierIsStillOne", "<key>CFBundleIdentifier</key><string></string>",
                    "", true, false},
        MissingCase{"ExecutableNotAString",
                    "<key>CFBundleExecutable</key><array><string>Viewer</string></array>", "Viewer",
                    false, false},
        MissingCase{"ExecutableEmpty", "<key>CFBundleExecutable</key><string></string>", "", false,
                    false},
        MissingCase{"ExecutableNamesNoFile", "<key>CFBundleExecutable</key><string>Viewer</string>",
                    "Other", false, false},
        MissingCase{"ExecutableNamesAFolder",
                    "<key>CFBundleExecutable</key><string>Viewer</string>", "Viewer/", false,
                    false}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

struct NotBundleCase {
    const char* name;
    // Builds the row's files under the given folder and returns the path to try as a bundle. It is
    // a function so that this happens inside the running test, in that test's own folder.
    std::function<fs::path(const fs::path& dir)> make;
};

void PrintTo(const NotBundleCase& c, std::ostream* out) {
    *out << c.name;
}

class NotABundle : public ::testing::TestWithParam<NotBundleCase> {};

TEST_P(NotABundle, HasNoBundle) {
    TempDir dir;
    const Owned url(urlOf(GetParam().make(dir.path()).string()));
    // Making a URL must succeed even for a path that does not exist; the refusal is expected only
    // from CFBundleCreate.
    ASSERT_TRUE(url);
    const Owned bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
    EXPECT_FALSE(bundle);
}

// Unlike Bundles::make, this leaves out Contents/MacOS, so the Info.plist is all there is to judge
// by.
fs::path withInfoPlist(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir / "Viewer.app" / "Contents");
    writeFile(dir / "Viewer.app" / "Contents" / "Info.plist", text);
    return dir / "Viewer.app";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotABundle,
    ::testing::Values(
        NotBundleCase{"PlainFolder",
                      [](const fs::path& dir) {
                          fs::create_directories(dir / "Viewer.app");
                          return dir / "Viewer.app";
                      }},
        NotBundleCase{"MissingFolder", [](const fs::path& dir) { return dir / "Gone.app"; }},
        NotBundleCase{"AFile",
                      [](const fs::path& dir) {
                          // The content would be a valid Info.plist, so the refusal can only come
                          // from the path being a file.
                          writeFile(dir / "Viewer.app", viewerInfo);
                          return dir / "Viewer.app";
                      }},
        NotBundleCase{"InfoPlistIsAFolder",
                      [](const fs::path& dir) {
                          fs::create_directories(dir / "Viewer.app" / "Contents" / "Info.plist");
                          return dir / "Viewer.app";
                      }},
        // Read without waiting for a writer: a FIFO must not hold the caller.
        NotBundleCase{"InfoPlistIsAFifo",
                      [](const fs::path& dir) {
                          fs::create_directories(dir / "Viewer.app" / "Contents");
                          const auto fifo = dir / "Viewer.app" / "Contents" / "Info.plist";
                          EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                          return dir / "Viewer.app";
                      }},
        NotBundleCase{"MalformedXml",
                      [](const fs::path& dir) {
                          // The cut loses the closing dict and plist tags.
                          return withInfoPlist(dir, viewerInfo.substr(0, viewerInfo.size() / 2));
                      }},
        NotBundleCase{
            "TopIsAnArray",
            [](const fs::path& dir) { return withInfoPlist(dir, "<plist><array/></plist>"); }},
        NotBundleCase{"BinaryHoldingItself",
                      [](const fs::path& dir) {
                          // Object 0 is the string "Self" and object 1 a dictionary with one
                          // entry, whose bytes 00 and 01 name object 0 as the key and object 1,
                          // the dictionary itself, as the value. A reader that follows references
                          // without noticing the loop would never finish. The explicit length of 2
                          // keeps the leading NUL in the string.
                          test::BinaryPlistWriter w;
                          w.ascii("Self");
                          return withInfoPlist(
                              dir, w.file(w.raw(test::BinaryPlistWriter::marker(0xD, 1) +
                                                std::string("\x00\x01", 2))));
                      }},
        NotBundleCase{"EmptyInfoPlist",
                      [](const fs::path& dir) { return withInfoPlist(dir, ""); }}),
    [](const ::testing::TestParamInfo<NotBundleCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(Bundles, ReadTheFolderARelativeUrlNamedWhenItWasMade) {
    make("Viewer.app", viewerInfo);
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const Owned url(urlOf("Viewer.app"));
    // Goes back before anything is checked: the bundle can then be found only if the URL
    // remembered its folder, and a failed assertion cannot leave the whole process in the
    // temporary one.
    fs::current_path(before);
    ASSERT_TRUE(url);

    EXPECT_EQ(pathOf(url.get(), false), "Viewer.app");
    EXPECT_EQ(pathOf(url.get(), true), (dir / "Viewer.app").string());
    const Owned bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(textOf(CFBundleGetIdentifier(bundle.get())), "org.example.viewer");
}

TEST(FileUrls, GiveTheirPathWithoutATrailingSlashWhereItFits) {
    // The trailing slash goes, except for the root, where it is the whole path.
    for (const auto& [made, given] :
         {std::pair{"/Applications/Viewer.app/", "/Applications/Viewer.app"},
          {"/Applications/Viewer.app", "/Applications/Viewer.app"},
          {"/", "/"}}) {
        const Owned url(urlOf(made));
        ASSERT_TRUE(url);
        EXPECT_EQ(pathOf(url.get()), given);
    }

    const Owned url(urlOf("/Applications/Viewer.app"));
    // The path has 24 characters, so 25 bytes are just enough with the NUL, and the 24 below are
    // one too few.
    UInt8 exact[25];
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, exact, sizeof exact));
    UInt8 shortByOne[24];
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, shortByOne, sizeof shortByOne));

    // A path never holds a NUL; an empty one names nothing.
    const UInt8 withNul[] = {'/', 't', 'm', 'p', 0, 'x'};
    // The count covers all six bytes, so the NUL at index 4 lies inside the path and does not end
    // it.
    EXPECT_EQ(
        CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, withNul, sizeof withNul, true),
        nullptr);
    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, withNul, 0, true),
              nullptr);
}

TEST(CoreFoundationDeathTest, MisuseEndsTheProcessAsOnMacOS) {
    // EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
    // wrote to standard error, so the test itself survives.
    EXPECT_DEATH(CFRelease(nullptr), "CFRelease called with NULL");
    EXPECT_DEATH(
        {
            const CFURLRef url = urlOf("/Applications");
            CFStringGetLength(reinterpret_cast<CFStringRef>(url));
        },
        "CFStringGetLength called with an object of another type");
    // The first release drops the only reference. The pattern takes either message, since under
    // AddressSanitizer its own report may end the process first.
    EXPECT_DEATH(
        {
            const CFURLRef url = urlOf("/Applications");
            CFRelease(url);
            CFRelease(url);
        },
        "heap-use-after-free|not a live object");
}

TEST(FromC, TheHeaderServesACSource) {
    TempDir dir;
    const std::string folder = withInfoPlist(dir.path(), viewerInfo).string();
    // The result is the identifier's length, 18 for "org.example.viewer".
    EXPECT_EQ(macsimIdentifierLengthFromC(folder.c_str(), static_cast<long>(folder.size())), 18);

    const int fd = ::open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Zero is success; the descriptor must be open, as the assertion above makes sure.
    EXPECT_EQ(macsimFullSyncFromC(fd), 0);
    ::close(fd);
}

}  // namespace
}  // namespace pralo::macsim
