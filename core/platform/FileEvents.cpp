/*
 * Holds one process-wide callback and hands it each noted event on the calling thread; with none
 * set, events are dropped.
 */
#include "platform/FileEvents.hpp"

#include <utility>

namespace pralo {

namespace {
FileEventObserver& observer() {
    static FileEventObserver current;
    return current;
}
}  // namespace

void observeFileEvents(FileEventObserver next) {
    observer() = std::move(next);
}

void noteFileEvent(FileEvent event, const std::string& what) {
    if (const auto& notify = observer()) notify(event, what);
}

}  // namespace pralo
