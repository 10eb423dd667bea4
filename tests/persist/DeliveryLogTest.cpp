#include "persist/DeliveryLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/BootSession.hpp"
#include "support/TempDir.hpp"

namespace pralo {
namespace deliverylog_test {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string url =
    "http://localhost:8080/api/osirix-connector/" + std::string(43, 'a') + "/manifest";
const std::string a = "0123456789abcdef0123", b = "fedcba9876543210fedc",
                  c = "00000000000000000001";

// A window no test waits out: every journal write here is asked for.
constexpr Seconds never{3600};

struct DeliveryLogTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path file = dir / "transfer.json";
    std::filesystem::path recent = dir / "transfer.recent";
    TempDir incomingDir;
    Folder incoming = *Folder::open(incomingDir.path());
    std::atomic<bool> flushFails{false};
    DeliveryLog::FlushFileSystem flush = [this](const Folder& folder) {
        return flushFails ? Result<void>(std::make_error_code(std::errc::io_error))
                          : folder.syncFileSystem();
    };

    std::set<std::string> named() {
        const auto content = journal::read(file);
        return content ? std::set<std::string>(content->delivered.begin(), content->delivered.end())
                       : std::set<std::string>{};
    }
};

// An image whose flush failed is not named, not even when a new request for the same URL
// writes the journal anew; the first flush that works names it.
TEST_F(DeliveryLogTest, AnIdWhoseFlushFailedIsNamedOnlyOnceAFlushCoversIt) {
    DeliveryLog log(file, never, flush);
    log.begin(url);
    log.deliveringInto(&incoming);
    log.add(a);
    log.flush();
    EXPECT_EQ(named(), std::set<std::string>{a});

    flushFails = true;
    log.add(b);
    log.flush();
    EXPECT_EQ(named(), std::set<std::string>{a});
    log.deliveringInto(nullptr);
    EXPECT_FALSE(log.settled());

    log.begin(url);  // "Retomar", or the same exam asked for again
    EXPECT_TRUE(log.contains(b)) << "delivered, so not fetched again";
    EXPECT_EQ(named(), std::set<std::string>{a});
    log.deliveringInto(&incoming);
    log.flush();
    EXPECT_EQ(named(), std::set<std::string>{a});

    flushFails = false;
    log.add(c);
    log.flush();
    EXPECT_EQ(named(), (std::set<std::string>{a, b, c}));
    EXPECT_TRUE(log.settled());
}

// A connector killed between two journal writes: the next one knows every image delivered, and
// names in the journal only those a flush covered.
TEST_F(DeliveryLogTest, ImagesDeliveredSinceTheLastWriteSurviveAKill) {
    if (!bootSession()) GTEST_SKIP() << "the system names no boot session";
    {
        DeliveryLog killed(file, never, flush);
        killed.begin(url);
        killed.deliveringInto(&incoming);
        killed.add(a);
        killed.flush();
        killed.add(b);
        killed.add(c);
        // Gone without a word, as after kill -9: the record is all that speaks for b and c.
    }
    EXPECT_EQ(named(), std::set<std::string>{a});

    DeliveryLog next(file, never, flush);
    next.begin(url);
    EXPECT_TRUE(next.contains(a) && next.contains(b) && next.contains(c));
    EXPECT_EQ(named(), std::set<std::string>{a}) << "b and c are not known to be on the disk";
    next.deliveringInto(&incoming);
    next.flush();
    EXPECT_EQ(named(), (std::set<std::string>{a, b, c}));

    // Another exam: the record speaks for it alone.
    DeliveryLog other(file, never, flush);
    other.begin(url + "x");
    EXPECT_FALSE(other.contains(b));
    other.remove();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(recent));
}

// Written in an earlier run of the system, or not by the connector: the record is not believed.
TEST_F(DeliveryLogTest, ARecordItCannotBelieveCountsForNothing) {
    const auto boot = bootSession();
    if (!boot) GTEST_SKIP() << "the system names no boot session";
    const auto record = [&](const std::string& session, const std::string& of) {
        return *journal::encodeRecent(session, of, {a});
    };
    // A slot as a kill leaves it: the id's bytes, no line end.
    std::string cut = b + std::string(journal::recentSlotBytes - b.size(), '\0');
    std::string foreign = "../../etc" + std::string(journal::recentSlotBytes - 10, '\0') + "\n";
    std::string unused(journal::recentSlotBytes, '\0');
    const struct {
        const char* what;
        std::string text;
        bool believed;
    } cases[] = {
        {"this session", record(*boot, url), true},
        {"a slot cut short, and unused ones", record(*boot, url) + cut + unused + unused, true},
        {"an earlier session", record("11111111-2222-3333-4444-555555555555", url), false},
        {"another exam", record(*boot, url + "x"), false},
        {"a slot that is no id", record(*boot, url) + foreign, false},
        {"a slot that is not whole", record(*boot, url) + "0123", false},
        {"no header", record(*boot, url).substr(record(*boot, url).find('\n') + 1), false},
        {"a header that is no object",
         "[\"" + *boot + "\"]\n" + record(*boot, url).substr(record(*boot, url).find('\n') + 1),
         false},
    };
    for (const auto& row : cases) {
        writeFile(recent, row.text);
        DeliveryLog log(file, never, flush);
        log.begin(url);
        EXPECT_EQ(log.contains(a), row.believed) << row.what;
        EXPECT_FALSE(log.contains(b)) << row.what << ": a slot cut short names nothing";
    }

    // Only a regular file of this user's with one name.
    writeFile(dir / "elsewhere", record(*boot, url));
    std::filesystem::remove(recent);
    std::filesystem::create_symlink(dir / "elsewhere", recent);
    {
        DeliveryLog log(file, never, flush);
        log.begin(url);
        EXPECT_FALSE(log.contains(a)) << "a link";
    }
}

}  // namespace deliverylog_test
}  // namespace pralo
