#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "rules/Approval.hpp"

namespace pralo {

// Requests waiting for the running transfer or for the folder chooser to close, in order of
// arrival. A request already running or
// waiting is not added again: queued twice it would be fetched twice. A page that keeps asking
// cannot grow the queue without end either: beyond `cap`, requests are ignored like unapproved
// ones.
class PendingRequests {
  public:
    static constexpr std::size_t cap = 100;

    bool add(const ApprovedManifest& request, const std::optional<ApprovedManifest>& running) {
        if ((running && running->url == request.url) || waiting_.size() >= cap ||
            holds(request.url))
            return false;
        waiting_.push_back(request);
        return true;
    }
    void drop(const std::string& url) {
        std::erase_if(waiting_, [&](const ApprovedManifest& r) { return r.url == url; });
    }
    std::optional<ApprovedManifest> next() {
        if (waiting_.empty()) return std::nullopt;
        ApprovedManifest first = std::move(waiting_.front());
        waiting_.pop_front();
        return first;
    }
    std::size_t size() const { return waiting_.size(); }
    std::deque<std::string> urls() const {
        std::deque<std::string> text;
        for (const auto& request : waiting_) text.push_back(request.url);
        return text;
    }

  private:
    bool holds(const std::string& url) const {
        return std::any_of(waiting_.begin(), waiting_.end(),
                           [&](const ApprovedManifest& r) { return r.url == url; });
    }
    std::deque<ApprovedManifest> waiting_;
};

}  // namespace pralo
