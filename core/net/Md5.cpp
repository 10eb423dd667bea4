/*
 * Computes MD5 digests with one OpenSSL context per object, fed in pieces and read out as
 * hexadecimal text. The two free functions each run a whole digest, one over a file's remaining
 * bytes and one over a buffer in memory. Once `hex` has finalised the context, `restart` must come
 * before the next `update`.
 */
#include "net/Md5.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace pralo {

namespace {
// Fetched once: looking the algorithm up again for every instance was a visible share of the
// work on exams of many small instances.
const EVP_MD* md5Algorithm() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}
}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* algorithm = md5Algorithm();
    if (ctx_ == nullptr || algorithm == nullptr ||
        EVP_DigestInit_ex(ctx_, algorithm, nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is released here;
        // freeing a null one does nothing.
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("MD5 is not available");
    }
}

Md5::~Md5() {
    EVP_MD_CTX_free(ctx_);
}

void Md5::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(ctx_, data, size);
}

void Md5::restart() {
    EVP_DigestInit_ex(ctx_, md5Algorithm(), nullptr);
}

std::string Md5::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: byte 0x3f adds "3", then "f".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

Result<std::string> md5OfFile(const File& file) {
    Md5 digest;
    const auto buffer = std::make_unique_for_overwrite<char[]>(digestReadSize);
    for (;;) {
        const auto n = file.readSome(buffer.get(), digestReadSize);
        if (!n) return n.error();
        if (*n == 0) break;
        digest.update(buffer.get(), *n);
    }
    return digest.hex();
}

std::string md5Hex(std::string_view bytes) {
    Md5 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

}  // namespace pralo
