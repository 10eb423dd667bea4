/*
 * Simulates a DICOM viewer: a scanner thread moves files from an incoming folder into a database
 * or quarantine folder, and an XML-RPC server on the IPv6 loopback answers questions about the
 * indexed series. Both work on one State, whose lock guards the index, windows, switches and
 * counters, and whose condition variable wakes the scanner, held replies and waiting callers. The
 * constructor makes the folders and indexes what the database already holds before it starts
 * either thread. The destructor raises the stopping flag first, then ends the server and the
 * scanner.
 */
#include "viewer-sim/ViewerSim.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/oflog/oflog.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "model/Manifest.hpp"
#include "viewer/Rpc.hpp"

namespace pralo::tools {

namespace fs = std::filesystem;

namespace {

using Uids = InstanceUids;

struct Instance {
    std::string sopUID;
    fs::path file;
};

// bySop holds positions, so instances may only grow at its end: erasing an element would shift the
// ones after it and leave their positions wrong.
struct Series {
    std::string studyUID;
    std::vector<Instance> instances;
    std::unordered_map<std::string, std::size_t> bySop;  // position in instances
};

// The three UIDs of a DICOM Part-10 file, read up to the pixel data; nothing when unreadable.
std::optional<Uids> readUids(const fs::path& file) {
    // Stopping at the pixel data spares reading the image itself, and ERM_fileOnly refuses a bare
    // dataset that has no file meta information.
    DcmFileFormat format;
    if (format
            .loadFileUntilTag(file.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength,
                              ERM_fileOnly, DCM_PixelData)
            .bad())
        return std::nullopt;
    DcmDataset* dataset = format.getDataset();
    OFString study, series, sop;
    // An empty UID is refused like a missing one, because the index is keyed by series UID and SOP
    // UID.
    if (dataset == nullptr || dataset->findAndGetOFString(DCM_StudyInstanceUID, study).bad() ||
        dataset->findAndGetOFString(DCM_SeriesInstanceUID, series).bad() ||
        dataset->findAndGetOFString(DCM_SOPInstanceUID, sop).bad() || study.empty() ||
        series.empty() || sop.empty())
        return std::nullopt;
    return Uids{study.c_str(), series.c_str(), sop.c_str()};
}

bool hidden(const fs::path& entry) {
    const std::string name = entry.filename().string();
    return !name.empty() && name.front() == '.';
}

// The members go in as finished XML and are not escaped here, so free text in them has to come
// through stringMember.
std::string response(const std::string& members) {
    return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
           "<member><name>error</name><value><string>0</string></value></member>" +
           members + "</struct></value></param></params></methodResponse>";
}

std::string stringMember(const std::string& name, const std::string& value) {
    return "<member><name>" + escape(name) + "</name><value><string>" + escape(value) +
           "</string></value></member>";
}

std::string fault(int code, const std::string& text) {
    return "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
           "<member><name>faultCode</name><value><int>" +
           std::to_string(code) +
           "</int></value></member>"
           "<member><name>faultString</name><value><string>" +
           escape(text) + "</string></value></member></struct></value></fault></methodResponse>";
}

// Collects the struct members of the call's parameters in one flat map: a name that repeats keeps
// its last value, and a value that cannot be read becomes an empty string. A call without a method
// name still parses, with an empty method, and answer() then treats it as an unknown method.
std::optional<ViewerCall> parseCall(const std::string& body) {
    const auto document = parseRpcReply(body);
    if (!document) return std::nullopt;
    const pugi::xml_node call = document->child("methodCall");
    if (!call) return std::nullopt;
    ViewerCall parsed;
    parsed.method = call.child("methodName").child_value();
    for (const pugi::xpath_node& member : call.select_nodes("params/param/value/struct/member")) {
        const std::string name = member.node().child("name").child_value();
        parsed.params[name] = firstXPathString(member.node(), "value").value_or("");
    }
    return parsed;
}

// "seriesDICOMUID == '<uid>'", the one predicate the stand-in understands.
std::optional<std::string> requestedSeries(const std::string& request) {
    constexpr std::string_view prefix = "seriesDICOMUID == '";
    // The prefix itself ends in a quote, so the bare 19-character prefix passes both text checks
    // and the length check has to refuse it. For seriesDICOMUID == '1.2', 23 characters long, the
    // substr below takes 23 - 19 - 1 = 3 characters from position 19, which is 1.2.
    if (!request.starts_with(prefix) || !request.ends_with('\'') ||
        request.size() < prefix.size() + 1)
        return std::nullopt;
    std::string uid = request.substr(prefix.size(), request.size() - prefix.size() - 1);
    // A further quote means the text holds more than the one predicate, so it is refused rather
    // than searched for as a UID.
    if (uid.find('\'') != std::string::npos) return std::nullopt;
    return uid;
}

// DCMTK's logger is shared by the whole process, so it is configured once however many simulators
// are made.
void quietDcmtk() {
    static std::once_flag once;
    std::call_once(once, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
}

}  // namespace

// Decodes the manifest once and returns a lookup from file name to UIDs, which lets take() index a
// file without opening it. The map is held by a shared_ptr, so it outlives this call and copies of
// the returned function share it.
KnownFiles manifestFiles(const fs::path& manifest) {
    std::ifstream in(manifest, std::ios::binary);
    if (!in) throw std::runtime_error("viewer-sim: cannot read " + manifest.string());
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Manifest decoded;
    try {
        decoded = decodeManifest(bytes);
    } catch (const std::exception&) {
        throw std::runtime_error("viewer-sim: " + manifest.string() + " does not decode");
    }
    if (!validateManifest(decoded))
        throw std::runtime_error("viewer-sim: " + manifest.string() + " is not a valid manifest");
    auto byId = std::make_shared<std::unordered_map<std::string, Uids>>();
    for (const Image& image : decoded.instances)
        byId->emplace(image.id, Uids{decoded.studyUID, image.seriesUID, image.sopUID});
    return [byId](const std::string& name) -> std::optional<Uids> {
        constexpr std::string_view prefix = "pralo-connector-";
        constexpr std::string_view suffix = ".dcm";
        constexpr std::size_t uuid = 36;
        // The expected name is the prefix, an id, a hyphen, 36 characters and the suffix. The 2 in
        // the minimum length stands for the hyphen and an id of at least one character.
        if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
            name.size() < prefix.size() + 2 + uuid + suffix.size())
            return std::nullopt;
        // Counted from the end, so that the id may contain hyphens itself. With the id ab12 the
        // name has 16 + 4 + 1 + 36 + 4 = 61 characters, idEnd is 61 - 4 - 36 - 1 = 20, and the id
        // is the 4 characters from position 16.
        const std::size_t idEnd = name.size() - suffix.size() - uuid - 1;
        if (name[idEnd] != '-') return std::nullopt;
        const auto found = byId->find(name.substr(prefix.size(), idEnd - prefix.size()));
        if (found == byId->end()) return std::nullopt;
        return found->second;
    };
}

struct ViewerSim::State {
    ViewerSimOptions options;
    fs::path dataFolder;
    fs::path incoming;
    fs::path database;
    fs::path quarantine;
    // 0 asks startServer for any free port. The number it gets is kept, so a server switched off
    // and on again comes back on the same port.
    int port = 0;

    mutable std::mutex lock;
    // Scanner, held replies and waiting callers share this one condition with different
    // predicates, so it is signalled with notify_all: notify_one could wake a thread that has
    // nothing to do.
    mutable std::condition_variable changed;
    bool stopping = false;
    bool scanRequested = false;
    bool rpcOn = true;

    // Switches.
    bool indexing = true;
    bool displaying = true;
    bool malformed = false;
    bool faults = false;
    bool silent = false;
    std::chrono::milliseconds replyDelay{0};
    std::optional<fs::path> frontImage;

    // The database and the windows.
    std::map<std::string, Series, std::less<>> series;
    std::vector<std::string> windows;  // front last
    // Counts the files taken from incoming, in step with the log in taken. Files that
    // indexDatabase finds at the start are in neither.
    std::size_t indexed = 0;
    std::vector<IndexedFile> taken;
    std::size_t quarantined = 0;
    // One counter numbers both the database and the quarantine files, so the numbers in either
    // folder can have gaps.
    std::size_t nextFile = 1;
    fs::path lastBucket;  // the DATABASE folder last made sure of
    std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> unreadable;
    std::vector<ViewerCall> calls;

    // The XML-RPC server, when enabled. Guarded by serverLock, taken before `lock`.
    std::mutex serverLock;
    // Set while serverThread runs; setRpcEnabled and stopServer tell by it whether there is a
    // server to start or stop.
    std::unique_ptr<httplib::Server> server;
    std::thread serverThread;

    std::thread scanner;

    // --- indexing ---

    // Waits for `delay` unless the stand-in stops first; false when it stops.
    bool pause(std::unique_lock<std::mutex>& held, std::chrono::milliseconds delay) {
        // wait_for returns the predicate's value, hence the negation. The lock is released during
        // the wait, so guarded state may have changed when this returns.
        return !changed.wait_for(held, delay, [&] { return stopping; });
    }

    // A slow answer is cut short when the server is switched off or the stand-in stops.
    bool replyPause(std::unique_lock<std::mutex>& held) {
        return !changed.wait_for(held, replyDelay, [&] { return stopping || !rpcOn; });
    }

    // A silent viewer holds each call until it speaks again; false when the server is switched
    // off or the stand-in stops first.
    bool silence(std::unique_lock<std::mutex>& held) {
        changed.wait(held, [&] { return !silent || stopping || !rpcOn; });
        return !stopping && rpcOn;
    }

    // Call with the lock held. A new SOP UID is appended to its series; a repeated one keeps its
    // position while its path is replaced and the old file deleted. The path comparison keeps a
    // file that is indexed again under its own path from being deleted.
    void addToIndex(const Uids& uids, const fs::path& file) {
        Series& entry = series[uids.series];
        entry.studyUID = uids.study;
        const auto [position, added] = entry.bySop.try_emplace(uids.sop, entry.instances.size());
        if (added) {
            entry.instances.push_back({uids.sop, file});
            return;
        }
        Instance& same = entry.instances[position->second];
        std::error_code ignored;
        if (same.file != file) fs::remove(same.file, ignored);  // the newer file replaces it
        same.file = file;
    }

    // Call with the lock held, since it advances nextFile and may change lastBucket.
    fs::path nextDatabaseFile() {
        for (;;) {
            const std::size_t n = nextFile++;
            // Each folder is named after the number just above its files: 1 to 9999 go to 10000,
            // and 10000 to 19999 go to 20000.
            const fs::path bucket = database / std::to_string((n / 10000 + 1) * 10000);
            std::error_code ec;
            if (bucket != lastBucket) {
                fs::create_directories(bucket, ec);
                lastBucket = bucket;
            }
            const fs::path file = bucket / (std::to_string(n) + ".dcm");
            // The counter starts at 1 in each simulator, so a name left by an earlier run is
            // passed over; otherwise the rename in take() could overwrite that file.
            if (!fs::exists(file, ec)) return file;
        }
    }

    // Rebuilds the index from the files in the database folder. A file without readable UIDs stays
    // where it is and is not indexed.
    void indexDatabase() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 database, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const auto uids = readUids(it->path());
            if (!uids) continue;
            std::lock_guard held(lock);
            addToIndex(*uids, it->path());
        }
    }

    void scanIncoming() {
        // The tree is listed in full before anything moves, because take() renames files and
        // removes folders that a running iterator could still be standing in.
        std::vector<fs::path> files;
        std::vector<fs::path> folders;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 incoming, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A hidden folder is not entered and a hidden file is not listed, so a file written
            // under a dot name goes unnoticed until it is renamed.
            if (hidden(it->path())) {
                it.disable_recursion_pending();
                continue;
            }
            // symlink_status looks at the link itself, so a symbolic link counts as neither folder
            // nor file and is left alone.
            const fs::file_status status = it->symlink_status(ec);
            if (fs::is_directory(status)) folders.push_back(it->path());
            if (fs::is_regular_file(status)) files.push_back(it->path());
        }
        // The binary search below needs this order, and it also makes files be taken by path
        // rather than in directory order.
        std::sort(files.begin(), files.end());
        {
            // Forget unreadable files that went away.
            std::lock_guard held(lock);
            std::erase_if(unreadable, [&](const auto& entry) {
                return !std::binary_search(files.begin(), files.end(), entry.first);
            });
        }
        for (const fs::path& file : files) {
            {
                std::unique_lock held(lock);
                // Checked again before each file, so that switching indexing off or stopping takes
                // effect in the middle of a scan.
                if (stopping || !indexing) return;
            }
            take(file);
        }
        // Folders that came empty go too; deepest first.
        std::sort(folders.rbegin(), folders.rend());
        // Descending order puts a folder behind its contents: a/b is removed before a is looked
        // at, so a can be found empty in the same pass.
        for (const fs::path& folder : folders) {
            if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
        }
    }

    // The folders inside INCOMING.noindex that a taken file leaves empty go with it.
    void removeEmptyFolders(const fs::path& taken) const {
        // Climbs from the file's folder towards incoming, which itself stays. fs::remove does not
        // delete a folder that still has entries but reports an error, and that ends the climb.
        std::error_code ec;
        for (fs::path folder = taken.parent_path();
             folder != incoming && folder.string().starts_with(incoming.string());
             folder = folder.parent_path())
            if (!fs::remove(folder, ec)) break;  // not empty
    }

    // Runs on the scanner thread without the lock on entry. UIDs come from knownFiles by name, or
    // else from the file's content. With UIDs the file moves to the database; without them it has
    // to look the same in two scans before it moves to quarantine. Reading and renaming happen
    // with the lock released, so that they do not hold up replies.
    void take(const fs::path& file) {
        std::error_code ec;
        std::optional<Uids> uids;
        // A name that knownFiles recognises settles the UIDs, so such a file is indexed without
        // its content being read.
        if (options.knownFiles) uids = options.knownFiles(file.filename().string());
        if (!uids) uids = readUids(file);
        if (!uids) {
            // A file still being written may not read yet: it is unreadable only when it has
            // not changed since the last scan.
            const auto size = fs::file_size(file, ec);
            const auto time = fs::last_write_time(file, ec);
            // The file went away since it was listed, so there is nothing to record.
            if (ec) return;
            std::unique_lock held(lock);
            // A file seen at 4096 bytes and then at 8192 is recorded anew each time; if a third
            // scan finds 8192 and the same write time again, it goes to quarantine.
            auto seen = unreadable.find(file);
            if (seen == unreadable.end() || seen->second != std::make_pair(size, time)) {
                unreadable[file] = {size, time};
                return;
            }
            // The record goes before the move, so after a failed rename the file needs two more
            // scans before the next try.
            unreadable.erase(seen);
            // The number in front keeps bad files of the same name apart within one run, such as
            // 7-a.dcm and 9-a.dcm.
            const fs::path target =
                quarantine / (std::to_string(nextFile++) + "-" + file.filename().string());
            held.unlock();
            fs::rename(file, target, ec);
            if (!ec) removeEmptyFolders(file);
            held.lock();
            if (!ec) ++quarantined;
            changed.notify_all();
            return;
        }
        std::unique_lock held(lock);
        unreadable.erase(file);
        // The wait gives up the lock, so calls are still answered meanwhile. When the simulator
        // stops during it, the file stays in incoming.
        if (options.indexDelay.count() > 0 && !pause(held, options.indexDelay)) return;
        const fs::path target = nextDatabaseFile();
        held.unlock();
        fs::rename(file, target, ec);
        if (!ec) removeEmptyFolders(file);
        held.lock();
        if (ec) {
            lastBucket.clear();  // its folder may have gone; make sure of it again next time
            return;
        }
        // Index, log and count change only after the rename has worked, so a caller woken by the
        // new count finds the file already moved to the database.
        addToIndex(*uids, target);
        taken.push_back({file.filename().string(), target});
        ++indexed;
        changed.notify_all();
    }

    void scanLoop() {
        std::unique_lock held(lock);
        while (!stopping) {
            // Cleared before the scan rather than after it: a request that arrives while the scan
            // runs then ends the wait below at once and brings another round.
            scanRequested = false;
            if (indexing) {
                held.unlock();
                scanIncoming();
                held.lock();
            }
            changed.wait_for(held, options.scanInterval, [&] { return stopping || scanRequested; });
        }
    }

    // --- XML-RPC ---

    std::string answer(const std::string& body) {
        // Runs on the server's threads. A call that parses is recorded before any switch is looked
        // at, so calls() lists it even when the reply is a fault, malformed or empty.
        const auto call = parseCall(body);
        if (!call) return fault(-32700, "not an XML-RPC method call");
        {
            std::lock_guard held(lock);
            calls.push_back(*call);
        }
        // Called without the lock, so the callback may use methods that take it, such as
        // setFaultReplies, and this very reply then shows the effect.
        if (options.onCall) options.onCall(*call);

        std::unique_lock held(lock);
        // The silent wait comes first, then the delay, and the other switches are read after both,
        // so a change made while a call is held still counts for it. The body is empty when the
        // server is switched off or the simulator stops meanwhile.
        if (silent && !silence(held)) return {};
        if (replyDelay.count() > 0 && !replyPause(held)) return {};
        // Faults win when malformed replies are switched on too.
        if (faults) return fault(-2, "the viewer refuses every call");
        // The text breaks off after the first member and leaves its outer elements open, so it is
        // not well-formed XML.
        if (malformed)
            return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
                   "<member><name>error</name><value><string>0</string></value></member>";

        // A missing parameter and an empty one look the same to the methods below.
        const auto param = [&](const char* name) -> std::string {
            const auto found = call->params.find(name);
            return found == call->params.end() ? std::string() : found->second;
        };
        if (call->method == "PathToFrontDCM") {
            // A path given to setFrontImage wins over the windows. Otherwise the answer is the
            // first instance of the series in the front window, and without one the reply has no
            // currentDCMPath member at all.
            std::optional<fs::path> front = frontImage;
            if (!front && !windows.empty()) {
                const auto shown = series.find(windows.back());
                if (shown != series.end() && !shown->second.instances.empty())
                    front = shown->second.instances.front().file;
            }
            return response(front ? stringMember("currentDCMPath", front->string()) : "");
        }
        if (call->method == "GetDisplayed2DViewerSeries") {
            std::string elements;
            for (const auto& uid : windows) {
                const auto shown = series.find(uid);
                elements += "<value><struct>" + stringMember("seriesDICOMUID", uid) +
                            stringMember("studyInstanceUID",
                                         shown == series.end() ? "" : shown->second.studyUID) +
                            "</struct></value>";
            }
            return response("<member><name>elements</name><value><array><data>" + elements +
                            "</data></array></value></member>");
        }
        if (call->method == "findObject") {
            const auto uid = requestedSeries(param("request"));
            if (param("table") != "Series" || !uid || param("execute") != "Nothing")
                return fault(-1,
                             "findObject understands only table Series, request "
                             "seriesDICOMUID == '<uid>' and execute Nothing");
            // A series that is not indexed is no fault: the reply then holds an empty elements
            // array, and otherwise one element with the image count.
            std::string elements;
            const auto found = series.find(*uid);
            if (found != series.end())
                elements = "<value><struct>" + stringMember("seriesDICOMUID", found->first) +
                           stringMember("studyInstanceUID", found->second.studyUID) +
                           "<member><name>numberOfImages</name><value><int>" +
                           std::to_string(found->second.instances.size()) +
                           "</int></value></member></struct></value>";
            return response("<member><name>elements</name><value><array><data>" + elements +
                            "</data></array></value></member>");
        }
        if (call->method == "DisplaySeries") {
            // The reply is the same whether a window opened, the series is unknown or displaying
            // is off, so a client has to ask for the displayed series to learn the outcome.
            if (displaying) open(param("SeriesInstanceUID"));
            return response("");
        }
        return fault(-1, "unknown method " + call->method);
    }

    // Opens the series in a window, or brings its window to the front.
    bool open(std::string_view uid) {
        // Call with the lock held. The old entry is erased before the new one is appended, so a
        // series has at most one window: opening A when the windows are A, B leaves B, A, with A
        // in front.
        const auto found = series.find(uid);
        if (found == series.end()) return false;
        windows.erase(std::remove(windows.begin(), windows.end(), found->first), windows.end());
        windows.push_back(found->first);
        return true;
    }

    void startServer() {
        // Call with serverLock held and no server running. The member server is set last, so a
        // failed bind throws with it still null.
        auto made = std::make_unique<httplib::Server>();
        made->set_keep_alive_max_count(1);  // nothing lingers when the server is switched off
        // Not httplib's default, which also sets SO_REUSEPORT: a port in use must fail to bind
        // rather than be shared with another viewer.
        made->set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        made->Post(".*", [this](const httplib::Request& request, httplib::Response& reply) {
            reply.set_content(answer(request.body), "text/xml");
        });
        if (port == 0) {
            port = made->bind_to_any_port("::1");
            // A failed bind yields a negative number; port goes back to 0, its value for not
            // chosen yet.
            if (port < 0) port = 0;
            if (port == 0) throw std::runtime_error("viewer-sim: cannot bind [::1]");
        } else if (!made->bind_to_port("::1", port)) {
            throw std::runtime_error("viewer-sim: cannot bind [::1]:" + std::to_string(port));
        }
        httplib::Server* running = made.get();
        // The thread keeps a raw pointer, which stays valid when made is moved into server below,
        // because the Server object itself does not move.
        serverThread = std::thread([running] { running->listen_after_bind(); });
        // A stop() before the server listens would be lost.
        while (!running->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server = std::move(made);
    }

    void stopServer() {
        // Call with serverLock held, after setting stopping or clearing rpcOn and notifying
        // changed: a reply still held back would keep the server busy and the join waiting. The
        // object is freed only after the join, since the thread uses it until then.
        if (!server) return;
        server->stop();
        serverThread.join();
        server.reset();
    }
};

ViewerSim::ViewerSim(ViewerSimOptions options) : state_(std::make_unique<State>()) {
    quietDcmtk();
    State& s = *state_;
    s.options = std::move(options);
    s.dataFolder = fs::absolute(s.options.dataFolder);
    s.incoming = s.dataFolder / "INCOMING.noindex";
    s.database = s.dataFolder / "DATABASE.noindex";
    s.quarantine = s.dataFolder / "QUARANTINE.noindex";
    for (const fs::path& folder : {s.incoming, s.database, s.quarantine}) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Judges the outcome rather than the error code, so a folder that already exists passes
        // and a plain file in its place fails.
        if (!fs::is_directory(folder, ec))
            throw std::runtime_error("viewer-sim: cannot make " + folder.string());
    }
    // Done before the server starts, so that the first call already sees the files of an earlier
    // run.
    s.indexDatabase();
    s.port = s.options.port;
    {
        std::lock_guard held(s.serverLock);
        s.startServer();
    }
    // Started last: if the server cannot bind, the constructor throws while no thread is running
    // that would have to be joined.
    s.scanner = std::thread([&s] { s.scanLoop(); });
}

ViewerSim::~ViewerSim() {
    State& s = *state_;
    {
        // Set under the lock, so that a thread between testing its predicate and going to sleep
        // cannot miss the change.
        std::lock_guard held(s.lock);
        s.stopping = true;
    }
    s.changed.notify_all();
    {
        std::lock_guard held(s.serverLock);
        s.stopServer();
    }
    s.scanner.join();
}

// The port and the folders do not change once the constructor is done, so these getters take no
// lock.
int ViewerSim::port() const {
    return state_->port;
}
const fs::path& ViewerSim::dataFolder() const {
    return state_->dataFolder;
}
fs::path ViewerSim::incoming() const {
    return state_->incoming;
}
fs::path ViewerSim::database() const {
    return state_->database;
}
fs::path ViewerSim::quarantine() const {
    return state_->quarantine;
}

void ViewerSim::setRpcEnabled(bool enabled) {
    // Held throughout, so that two callers cannot start and stop the server at the same time. The
    // inner lock is released before stopServer, because held replies need it to notice rpcOn and
    // finish. Asking for the state the server is already in starts or stops nothing.
    std::lock_guard held(state_->serverLock);
    {
        std::lock_guard flag(state_->lock);
        state_->rpcOn = enabled;
    }
    state_->changed.notify_all();
    if (enabled && !state_->server)
        state_->startServer();
    else if (!enabled)
        state_->stopServer();
}

// Applies to calls that have yet to begin their delay; one already waiting keeps its deadline.
void ViewerSim::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard held(state_->lock);
    state_->replyDelay = delay;
}

void ViewerSim::setSilent(bool enabled) {
    {
        std::lock_guard held(state_->lock);
        state_->silent = enabled;
    }
    state_->changed.notify_all();
}

void ViewerSim::setIndexing(bool enabled) {
    {
        std::lock_guard held(state_->lock);
        state_->indexing = enabled;
        // Wakes the scan loop, so that switching on scans at once instead of after the interval.
        // When switching off, the loop wakes, skips the scan and waits again.
        state_->scanRequested = true;
    }
    state_->changed.notify_all();
}

// Governs the DisplaySeries call only; display() opens a window regardless.
void ViewerSim::setDisplaying(bool enabled) {
    std::lock_guard held(state_->lock);
    state_->displaying = enabled;
}

void ViewerSim::setFaultReplies(bool enabled) {
    std::lock_guard held(state_->lock);
    state_->faults = enabled;
}

void ViewerSim::setMalformedReplies(bool enabled) {
    std::lock_guard held(state_->lock);
    state_->malformed = enabled;
}

// An empty optional brings back the answer taken from the front window.
void ViewerSim::setFrontImage(std::optional<fs::path> path) {
    std::lock_guard held(state_->lock);
    state_->frontImage = std::move(path);
}

// Returns without waiting for the scan. While indexing is off the loop clears the request without
// scanning.
void ViewerSim::scanNow() {
    {
        std::lock_guard held(state_->lock);
        state_->scanRequested = true;
    }
    state_->changed.notify_all();
}

std::vector<IndexedFile> ViewerSim::indexedLog() const {
    std::lock_guard held(state_->lock);
    return state_->taken;
}

// Counts files, not images: a second file with the same SOP UID raises this number but not that of
// seriesInstances.
std::size_t ViewerSim::indexedFiles() const {
    std::lock_guard held(state_->lock);
    return state_->indexed;
}

std::size_t ViewerSim::quarantinedFiles() const {
    std::lock_guard held(state_->lock);
    return state_->quarantined;
}

// The number is the total since construction, not how many more to wait for, so a total already
// reached returns true at once.
bool ViewerSim::waitForIndexed(std::size_t files, std::chrono::milliseconds timeout) const {
    std::unique_lock held(state_->lock);
    return state_->changed.wait_for(held, timeout, [&] { return state_->indexed >= files; });
}

// A bad file is moved at its second scan at the earliest, so the timeout has to leave room for
// two.
bool ViewerSim::waitForQuarantined(std::size_t files, std::chrono::milliseconds timeout) const {
    std::unique_lock held(state_->lock);
    return state_->changed.wait_for(held, timeout, [&] { return state_->quarantined >= files; });
}

std::size_t ViewerSim::seriesInstances(std::string_view seriesUID) const {
    std::lock_guard held(state_->lock);
    const auto found = state_->series.find(seriesUID);
    return found == state_->series.end() ? 0 : found->second.instances.size();
}

std::vector<std::string> ViewerSim::displayedSeries() const {
    std::lock_guard held(state_->lock);
    return state_->windows;
}

bool ViewerSim::display(std::string_view seriesUID) {
    std::lock_guard held(state_->lock);
    return state_->open(seriesUID);
}

std::vector<ViewerCall> ViewerSim::calls() const {
    std::lock_guard held(state_->lock);
    return state_->calls;
}

// Counts exact matches of the method name, including calls that were answered with a fault.
std::size_t ViewerSim::callCount(std::string_view method) const {
    std::lock_guard held(state_->lock);
    return static_cast<std::size_t>(
        std::count_if(state_->calls.begin(), state_->calls.end(),
                      [&](const ViewerCall& call) { return call.method == method; }));
}

}  // namespace pralo::tools
