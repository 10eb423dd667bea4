#pragma once

#include <functional>
#include <string>

// What the file layer did, for tests that check the order of renames and flushes across
// threads. The product sets no observer; only the file layer itself reports.
namespace pralo {

enum class FileEvent {
    named,             // a file took its name by a rename or a link; `what`: the new name
    fileSystemSynced,  // `what`: empty
    fileSynced,        // `what`: the file's path
    folderSynced,      // `what`: empty
    replaced,          // a file replaced atomically; `what`: its path
    removed,           // a file removed; `what`: its name in its folder
};
using FileEventObserver = std::function<void(FileEvent, const std::string& what)>;

// Set before the observed work starts and cleared after it ends; not while files are touched.
void observeFileEvents(FileEventObserver observer);
void noteFileEvent(FileEvent event, const std::string& what);

}  // namespace pralo
