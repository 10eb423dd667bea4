#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Coalescer.hpp"
#include "rules/Approval.hpp"
#include "rules/Timing.hpp"

namespace pralo {

// Gathers progress facts per transfer (keyed by its manifest URL) and hands them to `send`
// `Timing::reportDelay` after the first fact of a quiet period, one call per transfer and per
// slice of at most `Timing::reportSlice` ids, on a serial queue of its own. The series shown goes
// at once: the server learns it while the user looks. An error stays until it is sent: the empty
// report of a request or a resume that follows within the window does not hide the failure from the
// server. Callers never wait for the network.
class ProgressReporter : public std::enable_shared_from_this<ProgressReporter> {
  public:
    using Send =
        std::function<void(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                           const std::string& error, bool display)>;

    // What has been submitted for one transfer since the last flush.
    struct Pending {
        ApprovedManifest manifest;
        std::set<std::string> ids;
        std::string error;     // the latest error given; a later submit without one keeps it
        bool display = false;  // true once any submit asked for it
    };

    // Facts still gathering when the last hold on the reporter goes are dropped; a send under way
    // holds it until the flush ends, even when the send dropped the last other hold.
    static std::shared_ptr<ProgressReporter> create(Send send, const Timing& timing = {});

    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // Records one report and returns at once; callable from any thread.
    void submit(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                const std::string& error = {}, bool display = false);

  private:
    ProgressReporter(Send send, const Timing& timing);
    void flush();

    const Send send_;
    const std::size_t slice_;
    std::mutex lock_;                         // guards pending_
    std::map<std::string, Pending> pending_;  // by the approved URL's text, as the connector keys
    Coalescer sends_;                         // last: its flushes go before the fields they use
};

}  // namespace pralo
