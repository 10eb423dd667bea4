/*
 * Runs a connector against a demo server and a simulated viewer, with all their files under one
 * temporary folder. SetUp starts the server and the viewer before the connector, which needs their
 * ports and folders, and TearDown takes them down in the opposite order. A test writes exams with
 * addExam, hands one to transfer, and then reads the outcome from the connector's JSON files, the
 * server's request log and the viewer's folders. Changes to timing, unnamedFiles or loopbackOrigin
 * take effect when makeConnector is called again.
 */
#include "TransferFixture.hpp"

#include <thread>

#include "support/Eventually.hpp"
#include "support/LoopbackOrigins.hpp"
#include "support/Probes.hpp"
#include "support/RequestUrls.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {

void TransferFixture::SetUp() {
    dir = std::make_unique<TempDir>();
    support = dir->path() / "home" / ".local" / "share" / "Pralo OsiriX";
    std::filesystem::create_directories(dir->path() / "exams");
    std::filesystem::create_directories(dir->path() / "apps");

    tools::DemoServerOptions serverOptions;
    serverOptions.root = dir->path() / "exams";
    // Port 0 lets the system choose a free port, so the server must be started before
    // makeConnector asks for the real number.
    serverOptions.port = 0;
    server = std::make_unique<tools::DemoServer>(serverOptions);
    server->start();

    tools::ViewerSimOptions viewerOptions;
    viewerOptions.dataFolder = dir->path() / "Horos Data";
    viewerOptions.port = 0;
    viewerOptions.scanInterval = std::chrono::milliseconds(20);
    viewer = std::make_unique<tools::ViewerSim>(viewerOptions);
    // The tests look for leftover part files here, so the name has to match the folder the
    // connector stages in.
    staging = viewer->dataFolder() / ".pralo-connector-staging";

    shell.port = std::to_string(viewer->port());
    settings.setText("incoming", viewer->incoming().string());
    connector = makeConnector();
    connector->finishLaunching();
}

void TransferFixture::TearDown() {
    // A test may have dropped the connector already, for example to let the driver process take
    // its place, and waitUntilIdle dereferences it.
    if (connector) {
        connector->pause();
        waitUntilIdle();
    }
    // The destructor joins the connector's threads and must run here, on the thread that made
    // it: seeing only that the pointer expired elsewhere orders nothing before the process ends
    // (ThreadSanitizer reports the DICOM dictionary's lock, used on the journal thread, as
    // destroyed at exit unordered). Nothing of the connector's own holds it.
    EXPECT_TRUE(!connector || connector.use_count() == 1) << "the connector is held elsewhere";
    connector.reset();
    // Runs what the connector had still posted to the shell, while the viewer and the server
    // exist. The temporary folder goes last because both work on files inside it.
    shell.drain();
    viewer.reset();
    if (server) server->stop();
    server.reset();
    dir.reset();
}

// The shell and the settings are passed by address and belong to the fixture, so they must outlive
// the connector.
std::shared_ptr<Connector> TransferFixture::makeConnector() {
    ConnectorSetup setup;
    setup.shell = &shell;
    setup.settings = &settings;
    setup.support = support;
    setup.home = dir->path() / "home";
    setup.applications = dir->path() / "apps";
    setup.timing = timing;
    setup.origins = loopbackOn(server->port());
    setup.unnamedFiles = unnamedFiles;
    // Has to follow the assignment of origins above, which would overwrite the flag.
    setup.origins.loopback = loopbackOrigin;
    return Connector::create(setup);
}

tools::Exam TransferFixture::addExam(int series, int perSeries, std::size_t bytes) {
    tools::ExamSpec spec;
    spec.seriesPerStudy = series;
    spec.instancesPerSeries = perSeries;
    spec.instanceBytes = bytes;
    // The counter gives each exam its own seed and so its own content: 1 gives 7936, 2 gives
    // 15855.
    spec.seed = static_cast<std::uint64_t>(examSeed_++) * 7919 + 17;
    return tools::writeExams(dir->path() / "exams", spec).front();
}

std::string TransferFixture::requestOf(const tools::Exam& exam) const {
    return requestFor(urlOf(exam));
}

// Arguments for running the connector as a separate process on the same support folder, server and
// viewer, so the fixture's readers also see what that process did. Callers append the request or
// the resume flag.
std::vector<std::string> TransferFixture::driverCommand(
    const std::optional<std::filesystem::path>& incoming) const {
    return {TRANSFER_DRIVER,
            "--support",
            support.string(),
            "--incoming",
            incoming.value_or(viewer->incoming()).string(),
            "--home",
            (dir->path() / "home").string(),
            "--port",
            std::to_string(viewer->port()),
            "--loopback-port",
            std::to_string(server->port())};
}

// A time-out fails the test but returns from this function alone: the drain is skipped and the
// caller carries on.
void TransferFixture::waitUntilIdle(std::chrono::milliseconds limit) {
    // The completion step is posted by the run; wait for it as well as for `busy`.
    ASSERT_TRUE(shell.runUntil([&] { return !ConnectorProbe::busy(*connector); }, limit))
        << "transfer did not end";
    shell.drain();
}

// Returns once the run has ended, whether it succeeded or not; callers check status. Progress
// reports may still be on their way, which waitForReports is for.
void TransferFixture::transfer(const tools::Exam& exam) {
    connector->open({requestOf(exam)});
    waitUntilIdle();
}

nlohmann::json TransferFixture::status() const {
    return nlohmann::json::parse(readFile(support / "status.json"));
}

// No file means no transfer is waiting to be resumed, which is a normal answer and not an error.
std::optional<nlohmann::json> TransferFixture::journal() const {
    if (!std::filesystem::exists(support / "transfer.json")) return std::nullopt;
    return nlohmann::json::parse(readFile(support / "transfer.json"));
}

std::vector<nlohmann::json> TransferFixture::reportsOf(const tools::Exam& exam) const {
    std::vector<nlohmann::json> reports;
    for (const auto& body : server->reports(exam.token))
        reports.push_back(nlohmann::json::parse(body));
    return reports;
}

// Fetches the reports anew on each poll and returns the last list even when the time ran out, so
// callers must check the condition again.
std::vector<nlohmann::json> TransferFixture::waitForReports(
    const tools::Exam& exam, const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    std::vector<nlohmann::json> reports;
    test::eventually(
        [&] {
            reports = reportsOf(exam);
            return done(reports);
        },
        std::chrono::seconds(10));
    return reports;
}

// An image named in several reports counts once. Each report must carry "delivered", as a const
// lookup cannot add a missing key.
std::set<std::string> TransferFixture::reportedIds(const tools::Exam& exam) const {
    std::set<std::string> ids;
    for (const auto& report : reportsOf(exam))
        for (const auto& id : report["delivered"]) ids.insert(id.get<std::string>());
    return ids;
}

std::vector<std::string> TransferFixture::fileRequests() const {
    std::vector<std::string> ids;
    for (const auto& request : server->requests()) {
        const auto at = request.path.find("/files/");
        // The 7 is the length of "/files/", so a path ending in /files/abc yields abc. Other
        // requests are skipped, and an image asked for twice appears twice.
        if (at != std::string::npos) ids.push_back(request.path.substr(at + 7));
    }
    return ids;
}

std::size_t TransferFixture::requestsFor(const std::string& id) const {
    std::size_t count = 0;
    for (const auto& requested : fileRequests()) count += requested == id;
    return count;
}

std::vector<std::filesystem::path> TransferFixture::filesIn(
    const std::filesystem::path& folder) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error code, a folder that does not exist yields an empty list instead of an
    // exception, so a staging folder already removed counts as empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        files.push_back(entry.path());
    return files;
}

// The watcher gets each image's original file by id, and a lookup that finds where the viewer
// stored a file of a given name, or nothing if it has not been indexed. The lookup holds this
// fixture's pointer, so the watcher must not outlive the test.
IncomingWatcher TransferFixture::watch(const tools::Exam& exam) {
    std::map<std::string, std::filesystem::path> originals;
    for (const auto& instance : exam.instances) originals[instance.id] = instance.file;
    return IncomingWatcher(viewer->incoming(), originals,
                           [this](const std::string& name) -> std::optional<std::filesystem::path> {
                               for (const auto& file : viewer->indexedLog())
                                   if (file.name == name) return file.stored;
                               return std::nullopt;
                           });
}

}  // namespace pralo::test
