#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rules/Timing.hpp"

namespace pralo {

struct ViewerStart;

// What the connector needs of the viewer it delivers to, whatever its kind. One is built for the
// connector and lent by reference; nothing copies it. The series and folder questions may come
// from several threads at once, each blocks its caller for a bounded time, and none throws: a
// viewer that cannot be asked answers "no".
class Viewer {
  public:
    Viewer() = default;
    virtual ~Viewer() = default;
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Whether `folder` is the incoming folder of a database of this viewer's. Looks at the file
    // system only.
    virtual bool ownsFolder(const std::filesystem::path& folder) const = 0;
    // Where the folder chooser starts looking for one, in the user's `home`.
    virtual std::filesystem::path chooserStart(const std::filesystem::path& home) const = 0;
    // Makes sure a viewer that keeps `folder` runs: when none does, one is started and not waited
    // for. What happened is the answer.
    virtual ViewerStart ensureRunning(const std::filesystem::path& folder) const = 0;
    // The port the user typed, when the viewer may listen there: every call from then on goes to
    // it. Nothing, and the calls go where they went, when it is no such port. Main thread, while
    // no transfer runs.
    virtual std::optional<int> listenAt(std::string_view typed) = 0;

    // The incoming folder of the database the viewer shows; nothing when it cannot be asked or
    // its answer names no database.
    virtual std::optional<std::filesystem::path> shownFolder() const = 0;
    // Whether the viewer's database holds the series. `seriesUid` is a valid UID.
    virtual bool holds(std::string_view seriesUid) const = 0;
    // Whether a viewer window shows the series.
    virtual bool shows(std::string_view seriesUid) const = 0;
    // Asks the viewer to open the series; whether it obeyed shows in later `shows`.
    virtual void open(std::string_view seriesUid) const = 0;

    // The self-test's part: the first of the viewer's own rules (how its replies are read, which
    // folders are its) that fails on fixed inputs, in words; nothing when all hold.
    virtual std::optional<std::string> brokenRule() const = 0;
};

// What `Viewer::ensureRunning` found or did.
struct ViewerStart {
    enum class Outcome {
        alreadyRunning,  // `bundle` is installed and runs
        started,         // `bundle`'s program was executed
        launchFailed,    // `bundle` could not be started; `why` says what stopped it
        noneInstalled,   // `why` names the bundles looked for and where
    };
    Outcome outcome = Outcome::noneInstalled;
    std::filesystem::path bundle;
    std::string why;
    bool operator==(const ViewerStart&) const = default;
};

// What a viewer of any kind is built with.
struct ViewerSetup {
    std::filesystem::path applications = "/";  // the root its bundles are looked up under
    Timing timing{};                           // its calls' time limits among them
};

}  // namespace pralo
