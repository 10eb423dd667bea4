/*
 * Generates P-256 keys and X.509 certificates in memory with OpenSSL and writes them as PEM files
 * for a loopback HTTPS server. Both public functions create the folder, make a key before the
 * certificate that carries it, and write the private key last. The OpenSSL objects have owning
 * pointers, so when check() throws partway they are released, though files already written stay on
 * disk.
 */
#include "demo-server/Certificates.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace pralo::tools {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The extension is built from its text form. The context supplies issuer and subject, and a value
// such as "hash" needs the subject's public key, so the key must already be set on the
// certificate.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy at the end of the list, so the extension made here must still be
    // freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey` as `issuer` (itself
// when `issuer` is null).
Cert newCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                    bool authority, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // The encoded version counts from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour ago, so a clock slightly behind still accepts the certificate, and
    // ends in 30 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Pralo demo"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate is its own signer, so its subject name must be complete
    // before it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // The signature covers the fields set above, so nothing may change after it.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

void writeCertificate(const std::filesystem::path& file, X509* cert) {
    FILE* out = std::fopen(file.c_str(), "wb");
    check(out != nullptr, "opening a certificate file");
    const bool ok = PEM_write_X509(out, cert) == 1;
    // fclose comes first so that the file is closed even after a failed write; buffered bytes may
    // also fail only here.
    check(std::fclose(out) == 0 && ok, "writing a certificate");
}

void writeKey(const std::filesystem::path& file, EVP_PKEY* key) {
    // fopen asks for mode 0666, which the mask 077 turns into 0600 for a new file. The mask
    // belongs to the whole process, so it is put back before check() can throw.
    const mode_t old = ::umask(077);
    FILE* out = std::fopen(file.c_str(), "wb");
    ::umask(old);
    check(out != nullptr, "opening a key file");
    const bool ok = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    check(std::fclose(out) == 0 && ok, "writing a key");
}

}  // namespace

CertificateFiles makeLoopbackCertificates(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The authority's key is never written to disk: it is gone once this function returns, and
    // nothing more can be signed with it.
    const Key caKey = newKey();
    const Cert ca = newCertificate(caKey.get(), "Pralo demo CA", nullptr, caKey.get(), true, 1);
    const Key serverKey = newKey();
    const Cert server =
        newCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false, 2);
    CertificateFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    writeCertificate(files.authority, ca.get());
    writeCertificate(files.certificate, server.get());
    writeKey(files.privateKey, serverKey.get());
    return files;
}

CertificateFiles makeSelfSignedCertificate(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const Key key = newKey();
    const Cert cert = newCertificate(key.get(), "localhost", nullptr, key.get(), false, 3);
    CertificateFiles files{{}, folder / "self-signed.pem", folder / "self-signed-key.pem"};
    writeCertificate(files.certificate, cert.get());
    writeKey(files.privateKey, key.get());
    return files;
}

}  // namespace pralo::tools
