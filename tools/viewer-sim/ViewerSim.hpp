#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pralo::tools {

// One XML-RPC call the stand-in received: the method and its struct's string members.
struct ViewerCall {
    std::string method;
    std::map<std::string, std::string> params;
};

// A file the viewer took from INCOMING.noindex into its database.
struct IndexedFile {
    std::string name;              // as it lay in INCOMING.noindex
    std::filesystem::path stored;  // where it lies now, bytes and mode unchanged
};

// The UIDs a file's header names.
struct InstanceUids {
    std::string study;
    std::string series;
    std::string sop;
};

// Given a file's name in INCOMING.noindex, its UIDs when known without reading it.
using KnownFiles = std::function<std::optional<InstanceUids>(const std::string& fileName)>;

struct ViewerSimOptions {
    // The viewer's data folder ("Horos Data" by default in the program); it and its
    // INCOMING.noindex, DATABASE.noindex and QUARANTINE.noindex folders are made when missing.
    std::filesystem::path dataFolder;
    int port = 8080;  // on [::1]; 0 takes any free port (see port())
    std::chrono::milliseconds scanInterval{500};
    std::chrono::milliseconds indexDelay{0};  // the time indexing one file takes
    // Asked before a file's header is read: the UIDs it knows are taken without reading or
    // checking the file, so indexing costs next to nothing (a benchmark's viewer, whose CPU
    // would otherwise mix with the connector's). Files it does not know are read as usual.
    KnownFiles knownFiles;
    // Called on the server's threads with every call received, after it was logged.
    std::function<void(const ViewerCall&)> onCall;
};

// A stand-in for the DICOM viewer: it watches INCOMING.noindex, reads each file's study, series
// and SOP instance UIDs, moves readable files into DATABASE.noindex and indexes them, moves
// unreadable ones to QUARANTINE.noindex, and answers "PathToFrontDCM",
// "GetDisplayed2DViewerSeries", "findObject" and "DisplaySeries" over XML-RPC on [::1]. Files
// already in DATABASE.noindex are indexed before the constructor returns. Every switch may be
// changed at any time from any thread.
// The manifest's UIDs of the files the connector delivers, found by the name it gives them
// ("pralo-connector-<id>-<UUID>.dcm"). Throws std::runtime_error when the manifest cannot be
// read or is not a valid manifest.
KnownFiles manifestFiles(const std::filesystem::path& manifest);

class ViewerSim {
  public:
    // Throws std::runtime_error when the folders cannot be made or the port cannot be bound.
    explicit ViewerSim(ViewerSimOptions options);
    ~ViewerSim();
    ViewerSim(const ViewerSim&) = delete;
    ViewerSim& operator=(const ViewerSim&) = delete;

    int port() const;
    const std::filesystem::path& dataFolder() const;
    std::filesystem::path incoming() const;
    std::filesystem::path database() const;
    std::filesystem::path quarantine() const;

    // Switches.
    void setRpcEnabled(bool enabled);  // off: nothing listens on the port, as when disabled
    void setReplyDelay(std::chrono::milliseconds delay);  // every answer comes this late
    void setIndexing(bool enabled);                       // off: INCOMING.noindex is left alone
    void setDisplaying(bool enabled);                     // off: "DisplaySeries" opens nothing
    void setMalformedReplies(bool enabled);               // answers that are not well-formed XML
    void setFaultReplies(bool enabled);                   // every call answered with a fault
    // On: calls are taken and never answered, as by a hung viewer; off again: the held calls are
    // answered.
    void setSilent(bool enabled);
    // The path "PathToFrontDCM" answers instead of the front window's image (for instance an
    // image of another data folder); nothing restores the front window's image.
    void setFrontImage(std::optional<std::filesystem::path> path);
    void scanNow();  // scans INCOMING.noindex without waiting for the interval

    // What the viewer did.
    std::size_t indexedFiles() const;      // files taken from INCOMING.noindex into the database
    std::size_t quarantinedFiles() const;  // files taken from INCOMING.noindex as unreadable
    std::vector<IndexedFile> indexedLog() const;  // in the order taken
    bool waitForIndexed(std::size_t files, std::chrono::milliseconds timeout) const;
    bool waitForQuarantined(std::size_t files, std::chrono::milliseconds timeout) const;
    std::size_t seriesInstances(std::string_view seriesUID) const;  // 0: not indexed
    std::vector<std::string> displayedSeries() const;               // open windows, front last
    bool display(std::string_view seriesUID);  // as the user would; false when not indexed
    std::vector<ViewerCall> calls() const;
    std::size_t callCount(std::string_view method) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace pralo::tools
