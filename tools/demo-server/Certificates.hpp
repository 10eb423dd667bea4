#pragma once

#include <filesystem>

namespace pralo::tools {

// PEM files for serving HTTPS on the loopback interface. Throwaway keys for tests and the
// demo: never for a real server.
struct CertificateFiles {
    std::filesystem::path authority;    // the CA certificate a client trusts (empty when none)
    std::filesystem::path certificate;  // the server's certificate
    std::filesystem::path privateKey;   // the server's key, mode 0600
};

// A new certificate authority and a server certificate it signed for 127.0.0.1, ::1 and
// "localhost", written into `folder` as ca.pem, server.pem and server-key.pem.
CertificateFiles makeLoopbackCertificates(const std::filesystem::path& folder);

// A server certificate for the same names that signed itself, with no authority behind it:
// what a client must refuse. Written as self-signed.pem and self-signed-key.pem.
CertificateFiles makeSelfSignedCertificate(const std::filesystem::path& folder);

}  // namespace pralo::tools
