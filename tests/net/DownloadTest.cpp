/*
 * Drives Transport's downloads against a local server that can be told to misbehave, and checks
 * what is left on disk as strictly as what is reported. A parameterised table runs every kind of
 * answer over HTTP and HTTPS; the fixture tests then cover what a table cannot show, such as late
 * answers, unnamed files, size caps, the disk reserve and shared connections. The common rule is
 * that a file exists under its destination only after type, length, marker and digest have held,
 * and that a failure leaves the folder as it was. Failures arrive as ConnectorError with a code
 * and a finer detail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

#include "NetSupport.hpp"
#include "net/Md5.hpp"
#include "net/Transport.hpp"
#include "platform/Road.hpp"
#include "rules/ConnectorError.hpp"
#include "support/FolderEvents.hpp"

namespace pralo {
namespace {

using test::ServedExams;
using tools::Fault;

const std::string instanceId = "0123456789abcdef0123";

// One answer of the server and what must come of it. An empty code means success; otherwise both
// code and detail must match. The two limits default to values far above what a healthy local
// transfer takes, so just the rows that set them run into them.
struct DownloadCase {
    const char* name;
    std::size_t size;  // of the instance on the server
    Fault fault;
    std::string code;  // empty: the file is accepted
    std::string detail;
    double idle = 5;   // the session's limit on silence, seconds
    double wait = 20;  // the caller's wait, seconds
};

Fault contentType(std::string type) {
    Fault fault;
    fault.contentType = std::move(type);
    return fault;
}

Fault digest(Fault::Digest kind) {
    Fault fault;
    fault.digest = kind;
    return fault;
}

// Details follow the stage that failed: download-http-<status> when the header block is refused,
// download-network when the transfer breaks or is given up, dicom-header and checksum when the
// bytes themselves are wrong. Even a 200 gives download-http-200 if its type or digest header is
// unacceptable.
std::vector<DownloadCase> downloadCases() {
    // Points at a path under another token. The 302 must be reported as it stands, so the address
    // is not followed.
    Fault redirect;
    redirect.redirectTo = "/api/osirix-connector/" + test::tokenOf('R') + "/files/" + instanceId;
    // A DICOM file has 128 bytes of preamble and then the four letters DICM. Cut to 2048 bytes the
    // marker survives and the digest fails; cut to 100 it is gone. The same sum explains the rows
    // of 132 bytes, the smallest file accepted, and 131.
    Fault truncated;
    truncated.truncateTo = 2048;
    Fault truncatedEarly;  // both the marker and the digest fail: the marker is told
    truncatedEarly.truncateTo = 100;
    Fault notDicom;
    notDicom.notDicom = true;
    Fault cut;
    cut.closeAfter = 1000;
    // Five seconds of silence against an idle limit of 0.3 in its row, so the limit on silence
    // ends it long before the caller's wait of 20.
    Fault silent;
    silent.delay = Seconds(5);
    Fault endless404;  // an error page that never ends
    endless404.status = 404;
    endless404.endless = true;
    Fault endlessHtml;
    endlessHtml.endless = true;
    endlessHtml.contentType = "text/html";
    Fault endlessUndigested;
    endlessUndigested.endless = true;
    // 16 bytes every 0.05 seconds would need 256 pieces, about 12.8 seconds, for 4096 bytes. The
    // pauses stay well under the idle limit of 5, and the caller's wait of 0.4 runs out first.
    Fault trickle;  // data keeps coming, so only the caller's wait can end it
    trickle.drip = Seconds(0.05);
    trickle.dripPiece = 16;
    return {
        {"accepted", 4096, {}, "", ""},
        {"exactly132Bytes", 132, {}, "", ""},
        {"typeInCapitalsWithParameter", 4096, contentType("Application/DICOM; transfer-syntax=x"),
         "", ""},
        {"upperCaseDigest", 4096, digest(Fault::Digest::upperCase), "", ""},
        {"oneMiBAndMore", 3 * 1048576 + 7, {}, "", ""},
        {"only131Bytes", 131, {}, "download", "dicom-header"},
        {"noDicmMarker", 4096, notDicom, "download", "dicom-header"},
        {"digestDiffers", 4096, digest(Fault::Digest::wrong), "download", "checksum"},
        {"truncatedBody", 4096, truncated, "download", "checksum"},
        {"truncatedBeforeTheMarker", 4096, truncatedEarly, "download", "dicom-header"},
        {"digestMissing", 4096, digest(Fault::Digest::missing), "download", "download-http-200"},
        {"digestOf31Digits", 4096, digest(Fault::Digest::malformed), "download",
         "download-http-200"},
        {"blankBeforeParameter", 4096, contentType("application/dicom ;x=1"), "download",
         "download-http-200"},
        {"anotherMediaType", 4096, contentType("application/octet-stream"), "download",
         "download-http-200"},
        {"emptyContentType", 4096, contentType(""), "download", "download-http-200"},
        {"status201", 4096, Fault{.status = 201}, "download", "download-http-201"},
        {"redirect302", 4096, redirect, "download", "download-http-302"},
        {"status401", 4096, Fault{.status = 401}, "expired", "download-http-401"},
        {"status403", 4096, Fault{.status = 403}, "expired", "download-http-403"},
        {"status404", 4096, Fault{.status = 404}, "download", "download-http-404"},
        {"status500", 4096, Fault{.status = 500}, "download", "download-http-500"},
        {"closedMidBody", 4096, cut, "download", "download-network-18"},
        {"silenceBeyondIdleLimit", 4096, silent, "download", "download-network-28", 0.3},
        {"callerGivesUp", 4096, trickle, "download", "download-network", 5, 0.4},
        // Judged when the header block ends: the body is never written, however long it runs.
        {"endlessErrorPage", 4096, endless404, "download", "download-http-404"},
        {"endlessPageOfAnotherType", 4096, endlessHtml, "download", "download-http-200"},
        {"endlessBodyWithoutDigest", 4096, endlessUndigested, "download", "download-http-200"},
    };
}

// GoogleTest finds this by its name and signature and prints the row's name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const DownloadCase& row, std::ostream* out) {
    *out << row.name;
}

// The bool chooses HTTPS, the row supplies the fault and the expected outcome.
class DownloadOutcome : public ::testing::TestWithParam<std::tuple<bool, DownloadCase>> {};

TEST_P(DownloadOutcome, keepsOnlyProvenFiles) {
    const auto& [tls, row] = GetParam();
    ServedExams served(tls);
    const std::string token = served.addExam();
    const std::string bytes = test::dicomBytes(row.size);
    served.addInstance(token, instanceId, bytes);
    served.server.setInstanceFault(instanceId, row.fault);
    test::TempDir staging;
    const auto destination = staging / "A1B2.part";
    Timing timing = test::netTiming();
    timing.downloadIdle = Seconds(row.idle);
    timing.downloadWait = Seconds(row.wait);
    // Held by pointer so that the session can be ended in the middle of the test, before the
    // folder is inspected.
    auto transport = std::make_unique<Transport>(timing, served.authority());
    // Counts files that were created even if they were removed again, which a listing of the
    // folder afterwards could not show.
    std::atomic<int> created{0};
    test::FolderEvents events({staging.path()}, IN_CREATE,
                              [&](const auto&, const std::string&, std::uint32_t) { ++created; });

    if (row.code.empty()) {
        transport->download(served.manifest(token), "files/" + instanceId, destination,
                            test::bytesProof());
        EXPECT_EQ(test::readFile(destination), bytes);
        // Readable and writable by the owner alone, since the file holds patient images.
        EXPECT_EQ(test::modeOf(destination), 0600u);
        // The destination is the sole entry: no working file is left beside it.
        EXPECT_EQ(test::listing(staging.path()), std::vector<std::string>{"A1B2.part"});
        return;
    }
    try {
        transport->download(served.manifest(token), "files/" + instanceId, destination,
                            test::bytesProof());
        FAIL() << "the file was accepted";
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.detail, row.detail);
    }
    // Checked before the session ends: whatever a transfer that is still running has written must
    // not stand under the destination's name.
    EXPECT_FALSE(std::filesystem::exists(destination));
    // A transfer the caller gave up on is still running: ending the session removes its file.
    transport.reset();
    EXPECT_TRUE(test::listing(staging.path()).empty());
    // The watch is stopped before the counter is read, so that the count is final.
    events.stop();
    // A refused status or header writes nothing at all.
    if (row.detail.rfind("download-http-", 0) == 0) {
        EXPECT_EQ(created.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(OverHttpAndHttps, DownloadOutcome,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::ValuesIn(downloadCases())),
                         [](const auto& info) {
                             // GoogleTest allows letters, digits and underscores in these names
                             // and requires them to be unique, which is why the rows are named
                             // without blanks or hyphens.
                             return std::string(std::get<0>(info.param) ? "https_" : "http_") +
                                    std::get<1>(info.param).name;
                         });

// One exam with one good instance of 4096 bytes on a plain HTTP server, and an empty folder to
// download into.
class Download : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, and `token` comes from a call on
    // `served`, so the server must stay above it.
    ServedExams served;
    std::string token = served.addExam();
    test::TempDir staging;
    std::string bytes = test::dicomBytes(4096);

    void SetUp() override { served.addInstance(token, instanceId, bytes); }

    // Expects the code "download" and the given detail. FAIL returns from this helper alone: the
    // calling test goes on to its checks of the folder.
    void expectFailure(Transport& transport, const std::filesystem::path& to,
                       const std::string& detail) {
        try {
            transport.download(served.manifest(token), "files/" + instanceId, to,
                               test::bytesProof());
            FAIL() << "accepted";
        } catch (const ConnectorError& e) {
            EXPECT_EQ(e.code, "download");
            EXPECT_EQ(e.detail, detail);
        }
    }
    // The same expectation for the variant that returns an open file instead of filling a path.
    void expectUnnamedFailure(Transport& transport, const Folder& folder,
                              const std::string& detail) {
        try {
            (void)transport.downloadUnnamed(served.manifest(token), "files/" + instanceId, folder,
                                            test::bytesProof());
            FAIL() << "accepted";
        } catch (const ConnectorError& e) {
            EXPECT_EQ(e.code, "download");
            EXPECT_EQ(e.detail, detail);
        }
    }
};

// The name is never taken over: the older file keeps its content, and no second file appears next
// to it.
TEST_F(Download, anExistingDestinationFailsAndIsLeftAsItWas) {
    Transport transport(test::netTiming());
    const auto destination = staging / "taken.part";
    test::writeFile(destination, "older bytes");
    expectFailure(transport, destination, "filesystem-17");
    EXPECT_EQ(test::listing(staging.path()), std::vector<std::string>{"taken.part"});
    EXPECT_EQ(test::readFile(destination), "older bytes");
}

// Missing folders are not created on the way to the destination.
TEST_F(Download, aMissingFolderIsAFileSystemFailure) {
    Transport transport(test::netTiming());
    expectFailure(transport, staging / "gone" / "x.part", "filesystem-2");
}

// The caller leaves after 0.2 seconds and the answer starts at 0.6, so a complete and correct file
// arrives when nobody is waiting for it.
TEST_F(Download, aCompletionAfterTheCallerGaveUpLeavesNothing) {
    Timing timing = test::netTiming();
    timing.downloadWait = Seconds(0.2);
    Transport transport(timing);
    Fault late;
    late.delay = Seconds(0.6);  // then the whole, correct file
    served.server.setInstanceFault(instanceId, late);
    const auto destination = staging / "late.part";
    // Read before the request is sent; a higher count later proves that the late answer was
    // written out.
    const std::size_t answeredBefore = served.server.answered();

    expectFailure(transport, destination, "download-network");
    // The answer still arrives, complete, and would pass every check: it must not land anywhere.
    // Once the server has written it, the next download through the same transport leaves only
    // its own file.
    ASSERT_TRUE(test::eventually([&] { return served.server.answered() > answeredBefore; }));
    // With the delay still in place the next download would run out of its 0.2 seconds too.
    served.server.clearFaults();
    transport.download(served.manifest(token), "files/" + instanceId, staging / "next.part",
                       test::bytesProof());
    EXPECT_EQ(test::listing(staging.path()), std::vector<std::string>{"next.part"});
}

TEST_F(Download, anUnnamedFileHoldsTheProvenBytesAndLeavesNoNameBehind) {
    Transport transport(test::netTiming());
    const auto folder = Folder::open(staging.path());
    ASSERT_TRUE(folder);
    if (platformRoad() == Road::macos) {  // no unnamed files there: nothing is made
        expectUnnamedFailure(transport, *folder, "filesystem-95");
        EXPECT_TRUE(test::listing(staging.path()).empty());
        return;
    }
    // The returned File is the one way to the bytes, because the folder has no entry for them.
    const File proven = transport.downloadUnnamed(served.manifest(token), "files/" + instanceId,
                                                  *folder, test::bytesProof());
    // One byte more than expected is asked for. A read of 4097 that returns 4096 proves that the
    // file ends there, which a read of the exact size would not.
    std::string content(bytes.size() + 1, '\0');
    EXPECT_EQ(::pread(proven.fd(), content.data(), content.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    content.resize(bytes.size());
    EXPECT_EQ(content, bytes);

    // The failing path must be as traceless as the successful one, so the folder is listed after
    // both.
    served.server.setInstanceFault(instanceId, {.digest = Fault::Digest::wrong});
    try {
        (void)transport.downloadUnnamed(served.manifest(token), "files/" + instanceId, *folder,
                                        test::bytesProof());
        FAIL() << "accepted";
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.detail, "checksum");
    }
    EXPECT_TRUE(test::listing(staging.path()).empty());
}

TEST_F(Download, aMissingContentTypeIsRefused) {
    Transport transport(test::netTiming());
    // Status, length and marker are in order and the digest is well-formed though it does not
    // match. The expected detail is about the header and not the checksum, so the missing type
    // must be refused before the body is judged.
    test::RawServer raw(
        "HTTP/1.1 200 OK\r\nContent-Length: 132\r\nX-Dicom-MD5: " + std::string(32, 'a') +
        "\r\nConnection: close\r\n\r\n" + test::dicomBytes(132));
    const ApprovedManifest manifest{
        "http", "127.0.0.1", raw.port(), "/api/osirix-connector/" + token + "/manifest", {}};
    try {
        transport.download(manifest, "files/" + instanceId, staging / "x.part", test::bytesProof());
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.detail, "download-http-200");
    }
    EXPECT_TRUE(test::listing(staging.path()).empty());
}

// No more is written than the answer announces, and without an announced length no more than the
// cap: a server cannot fill the disk that holds the viewer's database.
TEST_F(Download, aBodyLongerThanAnnouncedOrThanTheCapFails) {
    const std::string body = test::dicomBytes(4096);
    std::string chunked;
    // Splits 4096 bytes into four chunks of 1000 and one of 96. Chunk sizes are written in
    // hexadecimal, here 3e8 and 60.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        const std::string piece = body.substr(at, 1000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The zero-length chunk ends the body properly, so the transfer cannot fail for being
    // incomplete.
    chunked += "0\r\n\r\n";
    // Announces 132 bytes and sends 4096 in chunks. The digest is that of the first 132, which
    // also hold the marker: cutting the body at the announced length would yield a file that
    // passes both checks. The excess itself has to fail the download.
    test::RawServer lying("HTTP/1.1 200 OK\r\nContent-Type: application/dicom\r\nX-Dicom-MD5: " +
                          md5Hex(body.substr(0, 132)) +
                          "\r\nContent-Length: 132\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n" +
                          chunked);
    Transport transport(test::netTiming());
    const ApprovedManifest manifest{
        "http", "127.0.0.1", lying.port(), "/api/osirix-connector/" + token + "/manifest", {}};
    try {
        transport.download(manifest, "files/" + instanceId, staging / "x.part", test::bytesProof());
        FAIL() << "accepted";
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.detail, "download-network-63");
    }
    EXPECT_TRUE(test::listing(staging.path()).empty());

    // The cap is 65536 bytes and the answer holds 4096 and 1048576 of padding, 1052672 in all. The
    // second transport, with a cap of 2097152, takes the same answer whole, which shows that the
    // cap and nothing else stopped the first.
    Transport capped(test::netTiming(), std::nullopt, /*instanceCap=*/64 * 1024);
    Fault unannounced;  // the file, then blanks, chunked: no length is announced
    unannounced.padding = 1024 * 1024;
    served.server.setInstanceFault(instanceId, unannounced);
    expectFailure(capped, staging / "y.part", "download-network-63");
    EXPECT_TRUE(test::listing(staging.path()).empty());
    // Within the cap the same answer is only refused by its digest.
    Transport roomy(test::netTiming(), std::nullopt, /*instanceCap=*/2 * 1024 * 1024);
    expectFailure(roomy, staging / "z.part", "checksum");
}

// A disk whose free space is below the reserve takes no download, as a full one would not, and
// the refusal comes before a file is made: a length announced or not, a named file or unnamed.
TEST_F(Download, aDiskBelowTheReserveTakesNothing) {
    Timing timing = test::netTiming();
    timing.diskReserve = std::uint64_t{1} << 62;  // more than any disk has free
    Transport transport(timing);
    // The unnamed variant takes an open folder, not a path, so it is opened here once for both
    // rounds.
    const auto opened = Folder::open(staging.path());
    ASSERT_TRUE(opened);
    const Folder& folder = *opened;
    std::atomic<int> created{0};
    test::FolderEvents events({staging.path()}, IN_CREATE,
                              [&](const auto&, const std::string&, std::uint32_t) { ++created; });
    // Without padding the answer announces its length and the need can be known in advance; with a
    // mebibyte of padding it is chunked and nothing is known. The reserve must hold in both.
    for (const std::size_t padding : {std::size_t{0}, std::size_t{1} << 20}) {
        SCOPED_TRACE(padding ? "no length announced" : "a length announced");
        served.server.setInstanceFault(instanceId, {.padding = padding});
        expectFailure(transport, staging / "x.part", "filesystem-28");
        try {
            (void)transport.downloadUnnamed(served.manifest(token), "files/" + instanceId, folder,
                                            test::bytesProof());
            FAIL() << "accepted";
        } catch (const ConnectorError& e) {
            EXPECT_EQ(e.detail, "filesystem-28");
        }
    }
    // Stopped first so that the count is complete. Zero creations is more than an empty listing:
    // no file was made and then removed.
    events.stop();
    EXPECT_EQ(created.load(), 0);
    EXPECT_TRUE(test::listing(staging.path()).empty());
}

// A server of its own over HTTPS with a self-signed certificate, and a transport that is given no
// authority for it. The instance is correct, so the certificate is the one reason for a refusal.
TEST_F(Download, aSelfSignedServerIsRefused) {
    ServedExams selfSigned(true, true);
    const std::string other = selfSigned.addExam();
    selfSigned.addInstance(other, instanceId, bytes);
    Transport transport(test::netTiming());
    try {
        transport.download(selfSigned.manifest(other), "files/" + instanceId, staging / "x.part",
                           test::bytesProof());
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.detail, "download-network-60");
    }
    EXPECT_TRUE(test::listing(staging.path()).empty());
}

// Many callers at once share at most four connections to the server, and every file is checked
// on its own.
TEST_F(Download, concurrentCallersShareFourConnections) {
    Transport transport(test::netTiming());
    Fault slow;
    // The pause holds each request open long enough for the eight callers to overlap. With instant
    // answers one or two connections could serve them all, and the limit would not be put to the
    // test.
    slow.delay = Seconds(0.1);
    served.server.setTokenFault(token, slow);
    constexpr int callers = 8;
    std::vector<std::string> ids;
    for (int i = 0; i < callers; ++i) {
        // 18 fixed characters and a number from 10 to 17 give ids of 20 characters.
        ids.push_back("0123456789abcdef00" + std::to_string(10 + i));
        // Each instance gets its own content through the second argument, so files swapped between
        // callers would be noticed.
        served.addInstance(token, ids.back(), test::dicomBytes(200000, i + 1));
    }
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        // `i` is captured by value because the loop moves on while the thread runs.
        threads.emplace_back([&, i] {
            transport.download(served.manifest(token), "files/" + ids[i],
                               staging / (ids[i] + ".part"), test::bytesProof());
            ++accepted;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), callers);
    for (int i = 0; i < callers; ++i)
        EXPECT_EQ(test::readFile(staging / (ids[i] + ".part")), test::dicomBytes(200000, i + 1));
    // Each open connection to the server has its own client port, so the number of different ports
    // is the number of connections used.
    std::set<int> connections;
    for (const auto& request : served.server.requests()) connections.insert(request.remotePort);
    EXPECT_LE(connections.size(), 4u);
}

// While four downloads hold every connection, another exchange waits for one of them rather
// than opening a fifth, and gives up at its own deadline without disturbing them.
TEST_F(Download, anExchangeWaitingForABusyConnectionGivesUpAtItsDeadline) {
    // The manifest request has 0.2 seconds and a grace of 0.1, about 0.3 together, while the
    // downloads hold their connections for at least a second. The bound of 900 milliseconds below
    // lies between the two: passing it would mean the request had waited for a download to finish.
    Timing timing = test::netTiming();
    timing.manifestTimeout = Seconds(0.2);
    timing.requestGrace = Seconds(0.1);
    Transport transport(timing);
    Fault slow;
    slow.delay = Seconds(1);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back("0123456789abcdef00" + std::to_string(20 + i));
        served.addInstance(token, ids.back(), test::dicomBytes(4096, i + 1));
        served.server.setInstanceFault(ids.back(), slow);
    }
    std::atomic<int> accepted{0};
    std::vector<std::thread> holders;
    for (const auto& id : ids) {
        holders.emplace_back([&, id] {
            transport.download(served.manifest(token), "files/" + id, staging / (id + ".part"),
                               test::bytesProof());
            ++accepted;
        });
    }
    // The server must have seen four requests before the manifest is asked for; otherwise a
    // connection might still be free.
    ASSERT_TRUE(test::eventually([&] { return served.server.requests().size() >= 4; }));

    const auto start = std::chrono::steady_clock::now();
    try {
        transport.request(served.manifest(token), "manifest");
        // Records the failure without returning, so the threads are still joined below. Destroying
        // a std::thread that was not joined ends the whole process.
        ADD_FAILURE() << "answered without a connection";
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.detail, "request-network-0");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
        << "it waited for a connection past its deadline";
    // The four downloads must finish normally: giving up on the waiting request may not close or
    // disturb a connection in use.
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(accepted.load(), 4);
    std::set<int> connections;
    for (const auto& request : served.server.requests()) connections.insert(request.remotePort);
    // Exactly four here, not at most four, since the delayed downloads overlap and each needs its
    // own.
    EXPECT_EQ(connections.size(), 4u);
    EXPECT_EQ(served.server.requests().size(), 4u) << "the manifest was asked for on a fifth";
}

}  // namespace
}  // namespace pralo
