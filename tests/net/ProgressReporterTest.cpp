/*
 * Checks how ProgressReporter gathers submitted reports, merges them per transfer and decides when
 * to send. A Recorder stands in for the network: its callback notes each send and can be held to
 * freeze one midway. Tests submit, then call waitFor and judge the whole list of sends since the
 * start, so the counts they pass grow from step to step. The last tests cover a reporter destroyed
 * while a send is running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "NetSupport.hpp"
#include "net/ProgressReporter.hpp"

namespace pralo {
namespace {

// One call of the send callback. The url tells transfers apart, and at is taken as the send
// begins, before any hold delays it.
struct Sent {
    std::string url;
    std::vector<std::string> ids;
    std::string error;
    bool display;
    std::chrono::steady_clock::time_point at;
};

// Records every send; a test may hold sends back to see what arrives meanwhile.
class Recorder {
  public:
    ProgressReporter::Send callback() {
        // The callback keeps a plain pointer to the recorder, which therefore has to outlive every
        // send.
        return [this](const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                      const std::string& error, bool display) {
            std::unique_lock guard(lock_);
            sent_.push_back({manifest.origin() + manifest.path, ids, error, display,
                             std::chrono::steady_clock::now()});
            changed_.notify_all();
            // The send is already in the list here, so waitFor counts one that is held. Waiting
            // releases the lock, which lets the test read the list and call hold meanwhile.
            changed_.wait(guard, [this] { return !held_; });
        };
    }

    // Waits until `count` sends happened, then a little longer to catch any extra one.
    std::vector<Sent> waitFor(std::size_t count) {
        // Running out of time is no error here: the caller gets what there is and must check the
        // size. With waitFor(1), a second send within the extra 150 ms makes the list 2 long and
        // fails that check.
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(5), [&] { return sent_.size() >= count; });
        changed_.wait_for(guard, std::chrono::milliseconds(150),
                          [&] { return sent_.size() > count; });
        return sent_;
    }

    void hold(bool held) {
        std::lock_guard guard(lock_);
        held_ = held;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Sent> sent_;
    bool held_ = false;
};

ApprovedManifest manifestOf(char fill) {
    ApprovedManifest manifest{"https", "192.0.2.10", std::nullopt,
                              "/api/osirix-connector/" + test::tokenOf(fill) + "/manifest", ""};
    manifest.url = manifest.origin() + manifest.path;
    return manifest;
}

// For comparing ids without regard to order. A set also hides duplicates, so a test that cares
// about them checks the vector's size as well.
std::set<std::string> asSet(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

// Member order matters: recorder and timing must exist before the reporter is created from them,
// and the reporter is released before the recorder goes.
class Reporter : public ::testing::Test {
  protected:
    Recorder recorder;
    Timing timing = test::netTiming();
    std::shared_ptr<ProgressReporter> reporter =
        ProgressReporter::create(recorder.callback(), timing);
    ApprovedManifest a = manifestOf('A');
    ApprovedManifest b = manifestOf('B');
};

TEST_F(Reporter, submitsInOneWindowBecomeOneSend) {
    // Taken before the first submit, so the time measured up to the send cannot come out shorter
    // than the window.
    const auto start = std::chrono::steady_clock::now();
    reporter->submit(a, {"a", "b"}, "download");
    reporter->submit(a, {"b", "c"}, "", false);
    const auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(asSet(sent[0].ids), (std::set<std::string>{"a", "b", "c"}));
    // Four ids went in with "b" twice; the set above would look the same if "b" had been sent
    // twice.
    EXPECT_EQ(sent[0].ids.size(), 3u);
    EXPECT_EQ(sent[0].error, "download") << "a later report without an error hid the failure";
    EXPECT_FALSE(sent[0].display);
    EXPECT_GE(sent[0].at - start, timing.reportDelay);
}

// "Retomar" or a new request sends an empty report at once: the failure it follows still reaches
// the server. Once sent, an error is not repeated, and a newer one replaces one not yet sent.
TEST_F(Reporter, anErrorStaysUntilItIsSent) {
    reporter->submit(a, {}, "download");
    reporter->submit(a, {});
    auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].error, "download");

    reporter->submit(a, {"x"});
    sent = recorder.waitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].error, "") << "an error already sent came again";

    // Three reports merge into one: "expired" replaces "download", the empty error leaves
    // "expired" alone, and the last one adds the display flag.
    reporter->submit(a, {}, "download");
    reporter->submit(a, {}, "expired");
    reporter->submit(a, {}, "", true);
    sent = recorder.waitFor(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].error, "expired");
    EXPECT_TRUE(sent[2].display);
}

TEST(ReporterDisplay, theSeriesShownGoesAtOnceWithWhatGatheredBeforeIt) {
    Recorder recorder;
    Timing timing = test::netTiming();
    // waitFor gives up after 5 seconds, so a send that waited for this window would never be seen.
    timing.reportDelay = Seconds(3600);  // only the display can make it go
    const auto reporter = ProgressReporter::create(recorder.callback(), timing);
    const ApprovedManifest a = manifestOf('A');
    reporter->submit(a, {"a", "b"});
    reporter->submit(a, {}, "", true);
    const auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(asSet(sent[0].ids), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(sent[0].display);
}

TEST_F(Reporter, aReportWithoutIdsIsStillSentOnce) {
    reporter->submit(a, {});
    const auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].ids.empty());
    EXPECT_EQ(sent[0].error, "");
    EXPECT_FALSE(sent[0].display);
}

// 2500 ids make slices of 1000, 1000 and 500. The sizes sit in a multiset because no order of
// slices is promised, and 2500 distinct ids in slices adding up to 2500 means none was lost or
// repeated.
TEST_F(Reporter, longListsAreCutIntoSlicesCarryingTheSameFacts) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2500; ++i) ids.push_back("id-" + std::to_string(i));
    reporter->submit(a, ids, "expired", true);
    const auto sent = recorder.waitFor(3);
    ASSERT_EQ(sent.size(), 3u);
    std::multiset<std::size_t> sizes;
    std::set<std::string> all;
    for (const auto& s : sent) {
        sizes.insert(s.ids.size());
        all.insert(s.ids.begin(), s.ids.end());
        EXPECT_EQ(s.error, "expired");
        EXPECT_TRUE(s.display);
    }
    EXPECT_EQ(sizes, (std::multiset<std::size_t>{500, 1000, 1000}));
    EXPECT_EQ(all, asSet(ids));
}

TEST_F(Reporter, eachTransferGetsItsOwnSend) {
    reporter->submit(a, {"a1"});
    reporter->submit(b, {"b1"}, "folder");
    const auto sent = recorder.waitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    // Keyed by url because the two transfers may be sent in either order.
    std::map<std::string, Sent> byUrl;
    for (const auto& s : sent) byUrl[s.url] = s;
    EXPECT_EQ(byUrl[a.origin() + a.path].ids, std::vector<std::string>{"a1"});
    EXPECT_EQ(byUrl[b.origin() + b.path].ids, std::vector<std::string>{"b1"});
    EXPECT_EQ(byUrl[b.origin() + b.path].error, "folder");
}

TEST_F(Reporter, aSubmitDuringAFlushWaitsForTheNextOne) {
    recorder.hold(true);
    reporter->submit(a, {"first"});
    recorder.waitFor(1);  // the flush is now sending, held
    // The display flag would normally send this at once, so the held send is the one thing keeping
    // it back.
    reporter->submit(a, {"second"}, "", true);
    std::this_thread::sleep_for(timing.reportDelay * 3);
    const auto whileHeld = recorder.waitFor(1);
    ASSERT_EQ(whileHeld.size(), 1u) << "a second flush ran while the first was still sending";
    // Read before the hold is lifted, so a second send that starts because of the release cannot
    // carry an earlier time.
    const auto released = std::chrono::steady_clock::now();
    recorder.hold(false);

    const auto sent = recorder.waitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ids, std::vector<std::string>{"first"});
    EXPECT_FALSE(sent[0].display);
    EXPECT_EQ(sent[1].ids, std::vector<std::string>{"second"});
    EXPECT_TRUE(sent[1].display);
    EXPECT_GE(sent[1].at, released);
}

TEST_F(Reporter, aQuietReporterArmsAgain) {
    reporter->submit(a, {"one"});
    recorder.waitFor(1);
    reporter->submit(a, {"two"});
    const auto sent = recorder.waitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].ids, std::vector<std::string>{"two"});
}

TEST(ReporterLifetime, goingAwayLetsTheSendUnderWayFinishAndDropsWhatStillGathers) {
    Recorder recorder;
    Timing timing = test::netTiming();
    timing.reportDelay = Seconds(3600);  // what gathers waits for the window
    auto reporter = ProgressReporter::create(recorder.callback(), timing);
    recorder.hold(true);
    reporter->submit(manifestOf('A'), {"sending"}, "", true);
    recorder.waitFor(1);  // held in the middle of its send
    reporter->submit(manifestOf('A'), {"gathering"});
    // The callback is still blocked at this point and is released on the next line, so reset has
    // to return without waiting for the send; otherwise the test would hang here.
    reporter.reset();
    recorder.hold(false);
    const auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ids, std::vector<std::string>{"sending"});
}

TEST(ReporterLifetime, aSendMayDropTheLastHoldOnTheReporter) {
    // The connector's send holds the connector, which owns the reporter: when that is the last
    // hold, the reporter goes from inside its own send.
    auto holder = std::make_shared<std::shared_ptr<ProgressReporter>>();
    // A promise cannot be copied and the callback captures by copy, so both are held through
    // shared pointers.
    auto submitted = std::make_shared<std::promise<void>>();
    auto sent = std::make_shared<std::promise<void>>();
    auto go = submitted->get_future().share();
    auto done = sent->get_future();
    *holder = ProgressReporter::create(
        [holder, go, sent](const ApprovedManifest&, const std::vector<std::string>&,
                           const std::string&, bool) {
            // Holds the send until submit has returned. The test calls submit through a plain
            // pointer, and dropping the reporter earlier could destroy it during that call.
            go.wait();
            holder->reset();
            sent->set_value();
        },
        test::netTiming());
    // A plain pointer on purpose: a second shared_ptr would keep the reporter alive past the reset
    // in the callback.
    const auto reporter = holder->get();
    reporter->submit(manifestOf('A'), {"last"}, "", true);
    submitted->set_value();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace pralo
