// The connector's side of the transport benchmark (bench/transport.sh): fetches every instance of
// an exam served by demo-server with concurrent `download` calls, or writes what curl needs to
// fetch and check the same files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/Manifest.hpp"
#include "net/Md5.hpp"
#include "net/Transport.hpp"
#include "rules/ConnectorError.hpp"
#include "transfer/InstanceProof.hpp"

namespace {

// The first argument picks one of two modes, which start alike: the exam's manifest.json is read
// from disk, not over HTTP, and servedAt builds the loopback address its files are requested from.
// One mode downloads through a pool of threads sharing an index, the other walks the instances in
// order and prints text for curl. Both name their outputs by instance id plus ".part". The exit
// status is 0 on success, 1 on a failure and 2 on wrong usage.
constexpr const char* usage =
    "usage: transport-driver fetch EXAM_FOLDER PORT OUT_FOLDER [WORKERS]\n"
    "       transport-driver curl-config EXAM_FOLDER PORT OUT_FOLDER\n"
    "fetch downloads every instance into OUT_FOLDER with WORKERS (4) concurrent calls and prints\n"
    "the seconds taken and the peak resident memory; curl-config prints a curl config fetching\n"
    "the same URLs into OUT_FOLDER and writes OUT_FOLDER/md5sums for md5sum -c.\n";

// A file that cannot be opened gives an empty string, not an error, so it is left to
// decodeManifest to judge.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The folder's last path component names the exam: `/data/exam1` gives the path
// `/api/osirix-connector/exam1/manifest`. Pass it without a trailing slash, since filename() would
// then be empty.
pralo::ApprovedManifest servedAt(const std::filesystem::path& exam, int port) {
    pralo::ApprovedManifest manifest{
        "http", "127.0.0.1", port,
        "/api/osirix-connector/" + exam.filename().string() + "/manifest", ""};
    // Set last because it is composed from the object's own origin() and path.
    manifest.url = manifest.origin() + manifest.path;
    return manifest;
}

int fetch(const std::filesystem::path& exam, int port, const std::filesystem::path& out,
          int workers) {
    const auto manifest = pralo::decodeManifest(readAll(exam / "manifest.json"));
    const auto approved = servedAt(exam, port);
    std::filesystem::create_directories(out);
    pralo::Transport transport;
    // The marker and the digest, as a run proves each file before the identity.
    const pralo::Proof proof = pralo::instanceProof();
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    // The clock starts after the manifest is decoded and the folder made, so the time covers only
    // the threads and their downloads.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            // The atomic increment hands each index to one worker: with 3 instances and 2 workers,
            // 0, 1 and 2 go out once, then 3 and 4 end the loops.
            for (std::size_t i = next++; i < manifest.instances.size(); i = next++) {
                const auto& id = manifest.instances[i].id;
                // Caught per instance, so a refused download is counted and the worker goes on to
                // the next.
                try {
                    transport.download(approved, "files/" + id, out / (id + ".part"), proof);
                } catch (const pralo::ConnectorError& e) {
                    std::cerr << id << ": " << e.code << " " << e.detail << "\n";
                    ++failures;
                }
            }
        });
    }
    // The threads hold references to locals, and the time and failure count are final only after
    // the last join.
    for (auto& thread : threads) thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rusage usage{};
    // The peak is for the whole process, manifest decoding included.
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "instances " << manifest.instances.size() << "\n"
              << "seconds " << elapsed.count() << "\n"
              << "peak-rss-kib " << usage.ru_maxrss << "\n";
    return failures == 0 ? 0 : 1;
}

int curlConfig(const std::filesystem::path& exam, int port, const std::filesystem::path& out) {
    const auto manifest = pralo::decodeManifest(readAll(exam / "manifest.json"));
    const auto approved = servedAt(exam, port);
    std::filesystem::create_directories(out);
    std::ofstream sums(out / "md5sums");
    for (const auto& instance : manifest.instances) {
        const pralo::File file{pralo::Descriptor(
            ::open((exam / "files" / instance.id).c_str(), O_RDONLY | O_CLOEXEC))};
        const auto md5 =
            file ? pralo::md5OfFile(file)
                 : pralo::Result<std::string>(std::error_code(errno, std::generic_category()));
        if (!md5) {
            std::cerr << instance.id << ": cannot read\n";
            return 1;
        }
        // Digests come from the exam's own files, and the names are relative, so md5sum -c must
        // run inside the output folder.
        sums << *md5 << "  " << instance.id << ".part\n";
        std::cout << "url = \"" << approved.sibling("files/" + instance.id) << "\"\n"
                  << "output = \"" << (out / (instance.id + ".part")).string() << "\"\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // A non-numeric port or worker count makes stoi throw, which ends in status 1 without the
        // usage text.
        if (args.size() >= 4 && args.size() <= 5 && args[0] == "fetch")
            return fetch(args[1], std::stoi(args[2]), args[3],
                         args.size() == 5 ? std::stoi(args[4]) : 4);
        if (args.size() == 4 && args[0] == "curl-config")
            return curlConfig(args[1], std::stoi(args[2]), args[3]);
    } catch (const std::exception& e) {
        std::cerr << "transport-driver: " << e.what() << "\n";
        return 1;
    }
    std::cerr << usage;
    return 2;
}
