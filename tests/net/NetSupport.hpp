#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo-server/Certificates.hpp"
#include "demo-server/DemoServer.hpp"
#include "rules/Approval.hpp"
#include "rules/Timing.hpp"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"
#include "transfer/InstanceProof.hpp"

namespace pralo::test {

// A transfer token of 43 characters.
std::string tokenOf(char fill);

// What the connector accepts as an instance: 128 zero bytes, "DICM", then varied bytes. Shorter
// sizes give zeros only.
std::string dicomBytes(std::size_t size, unsigned seed = 1);

// quickTiming (which the transfers use) with roomier limits for reports and whole downloads;
// cases shrink them further where they test a limit.
Timing netTiming();

// What a run proves of every download before its identity: "DICM" after the preamble and the
// digest the server announced.
inline Proof bytesProof() {
    return instanceProof();
}

// A demo-server over a temporary root, plain HTTP or HTTPS with a throwaway CA.
class ServedExams {
  public:
    explicit ServedExams(bool tls = false, bool selfSigned = false);

    // A new exam folder with a small manifest; returns its token.
    std::string addExam(char fill = 'A');
    void addInstance(const std::string& token, const std::string& id, const std::string& bytes);
    // The approved form of the exam's manifest URL on this server's ephemeral port.
    ApprovedManifest manifest(const std::string& token) const;
    // The CA file a client must trust (HTTPS with a CA only).
    std::optional<std::filesystem::path> authority() const;

    TempDir root;
    TempDir certificates;
    std::optional<tools::CertificateFiles> files;
    tools::DemoServer server;

  private:
    static tools::DemoServerOptions optionsFor(const std::filesystem::path& root,
                                               std::optional<tools::CertificateFiles>& files,
                                               const std::filesystem::path& certificates, bool tls,
                                               bool selfSigned);
};

// Files in a folder, names only.
std::vector<std::string> listing(const std::filesystem::path& folder);

// A loopback listener that answers every connection with the same bytes and closes it: for
// answers a well-behaved HTTP server library will not produce. It keeps each request's head as
// it came over the wire, before any server library could decode it.
class RawServer {
  public:
    explicit RawServer(std::string reply);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    int port() const { return port_; }
    std::vector<std::string> heads() const;

  private:
    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;  // guards heads_
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace pralo::test
