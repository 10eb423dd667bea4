#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "NetSupport.hpp"
#include "net/Transport.hpp"
#include "platform/Folder.hpp"
#include "platform/Road.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {
namespace resume {
namespace {

using tools::Fault;

const std::string instanceId = "0123456789abcdef0123";
constexpr std::size_t fileSize = 300 * 1024;
constexpr std::size_t cutAt = 200 * 1024;

// The attempts of one instance, as a run makes them, sharing what a cut one kept; on either road,
// with the digest inline or on its own thread (every answer taken as large), which must carry
// the same state across the attempts.
class ResumeTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
  protected:
    test::ServedExams served;
    std::string token = served.addExam();
    std::string bytes = test::dicomBytes(fileSize);
    test::TempDir staging;
    Folder folder = *Folder::open(staging.path());
    Transport transport{timing()};
    std::unique_ptr<PartialDownload> partial = std::make_unique<PartialDownload>();
    const std::string part = "A1B2.part";

    void SetUp() override {
        if (unnamed() && platformRoad() == Road::macos) GTEST_SKIP() << "no unnamed files here";
        served.addInstance(token, instanceId, bytes);
    }
    bool unnamed() const { return std::get<0>(GetParam()); }
    Timing timing() const {
        Timing timing = test::netTiming();
        if (std::get<1>(GetParam())) timing.digestBesideFrom = 1;
        return timing;
    }

    // One attempt: the bytes delivered, or the failure's detail.
    std::optional<std::string> attempt(std::string& detail) {
        try {
            if (unnamed()) {
                const File file =
                    transport.downloadUnnamed(served.manifest(token), "files/" + instanceId, folder,
                                              test::bytesProof(), partial.get());
                std::string read(file.facts()->size, '\0');
                EXPECT_EQ(*file.readAt(0, read.data(), read.size()), read.size());
                return read;
            }
            transport.download(served.manifest(token), "files/" + instanceId, folder, part,
                               test::bytesProof(), partial.get());
            return test::readFile(staging / part);
        } catch (const ConnectorError& e) {
            detail = e.detail;
            return std::nullopt;
        }
    }

    // The Range each request for the instance carried ("" for none), in arrival order.
    std::vector<std::string> rangesAsked() const {
        std::vector<std::string> ranges;
        for (const auto& request : served.server.requests())
            if (request.path.ends_with("/files/" + instanceId))
                ranges.push_back(request.header("Range").value_or(""));
        return ranges;
    }
};

const std::string restAsked = "bytes=" + std::to_string(cutAt) + "-";

struct Row {
    const char* name;
    Fault fault;
    // Between the first attempt and the next (the server's file changed, say).
    std::function<void(test::ServedExams&, const std::string& token)> between;
    std::vector<std::string> ranges;  // what each request asked for
    std::string failure;              // the last attempt's detail; empty: delivered
    std::function<std::string(const std::string& original)> delivered;  // the bytes, if not those
};

// A download cut part-way continues from the byte it stopped at when the answer is the rest of the
// same file, and starts again from the first byte whenever it is not; whichever way, what is
// delivered is the whole file as the server announced it, proven over all of its bytes.
TEST_P(ResumeTest, aCutDownloadContinuesOnlyWithTheRestOfTheSameFile) {
    const std::vector<std::string> cutThenRest{"", restAsked};
    const std::vector<std::string> cutThenWhole{"", restAsked, ""};
    const Row rows[] = {
        {"a 206 of the rest",
         {.closeAfter = cutAt, .failFirst = 1},
         nullptr,
         cutThenRest,
         "",
         nullptr},
        {"a 200 of the whole",
         {.closeAfter = cutAt, .failFirst = 1, .ranges = {.ignored = true}},
         nullptr,
         cutThenRest,
         "",
         nullptr},
        {"a 206 of another total",
         {.closeAfter = cutAt, .failFirst = 1, .ranges = {.total = fileSize + 1}},
         nullptr,
         cutThenWhole,
         "",
         nullptr},
        {"a 206 of another digest",
         {.closeAfter = cutAt, .failFirst = 1, .ranges = {.wrongDigest = true}},
         nullptr,
         cutThenWhole,
         "",
         nullptr},
        {"a 206 of another content type",
         {.contentType = "application/DICOM", .closeAfter = cutAt, .failFirst = 1},
         nullptr,
         cutThenWhole,
         "",
         nullptr},
        // The file shrank below the bytes kept: the one now served is delivered, proven as any.
        {"a 416",
         {.closeAfter = cutAt, .failFirst = 1},
         [](test::ServedExams& server, const std::string& token) {
             server.addInstance(token, instanceId, test::dicomBytes(cutAt / 2, 7));
         },
         cutThenWhole,
         "",
         [](const std::string&) { return test::dicomBytes(cutAt / 2, 7); }},
        // Without a length, nothing says where the rest would start or end.
        {"a first answer without a length",
         {.closeAfter = cutAt, .padding = 1, .failFirst = 1},
         nullptr,
         {"", ""},
         "",
         nullptr},
        {"cut at the same byte every time",
         {.closeAfter = cutAt},
         nullptr,
         {"", restAsked, restAsked},
         "download-network-18",
         nullptr},
        // Each answer announces the same wrong digest: the rest is taken, and the whole refused.
        {"a whole that is not what was announced",
         {.digest = Fault::Digest::wrong, .closeAfter = cutAt},
         [](test::ServedExams& server, const std::string&) {
             server.server.setInstanceFault(instanceId, {.digest = Fault::Digest::wrong});
         },
         cutThenWhole,
         "checksum",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        served.server.clearFaults();
        served.addInstance(token, instanceId, bytes);
        served.server.setInstanceFault(instanceId, row.fault);
        const std::size_t before = served.server.requests().size();
        std::string detail;
        std::optional<std::string> got = attempt(detail);
        EXPECT_FALSE(got) << "the first answer is cut";
        EXPECT_EQ(detail, "download-network-18");
        const bool lengthKnown = row.fault.padding == 0;
        EXPECT_EQ(partial->kept(), lengthKnown ? cutAt : 0);
        EXPECT_EQ(partial->total(), lengthKnown ? fileSize : 0);
        if (row.between) row.between(served, token);
        for (int attempts = 1; !got && attempts < 3; ++attempts) got = attempt(detail);

        std::vector<std::string> ranges = rangesAsked();
        ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(ranges, row.ranges);
        if (row.failure.empty()) {
            ASSERT_TRUE(got) << detail;
            EXPECT_TRUE(*got == (row.delivered ? row.delivered(bytes) : bytes))
                << "not the file served";
            EXPECT_EQ(partial->kept(), 0u);
            if (!unnamed()) {
                EXPECT_EQ(test::listing(staging.path()), std::vector<std::string>{part});
                std::filesystem::remove(staging / part);
            }
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(detail, row.failure);
        }
        // A refused whole leaves nothing to continue; bytes kept stay only with a partial.
        if (row.failure == "checksum") {
            EXPECT_EQ(partial->kept(), 0u);
            EXPECT_TRUE(test::listing(staging.path()).empty());
        }
        partial = std::make_unique<PartialDownload>();
        if (!unnamed()) std::filesystem::remove(staging / part);
    }
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ResumeTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "unnamed" : "named") +
                                    (std::get<1>(info.param) ? "DigestBeside" : "DigestInline");
                         });

}  // namespace
}  // namespace resume
}  // namespace pralo
