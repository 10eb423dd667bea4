#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/File.hpp"
#include "platform/Result.hpp"

struct evp_md_ctx_st;

namespace pralo {

// Size of each read while a file is digested: the file is never held in memory as a whole.
inline constexpr std::size_t digestReadSize = 1048576;

// The MD5 digest of everything `file` reads from its current offset to its end, in reads of
// `digestReadSize`, as 32 lower-case hexadecimal digits.
Result<std::string> md5OfFile(const File& file);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

// An MD5 digest fed piece by piece (OpenSSL EVP).
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* data, std::size_t size);
    // Forgets every byte fed so far, as a new digest.
    void restart();
    // 32 lower-case hexadecimal digits; ends the digest.
    std::string hex();

  private:
    evp_md_ctx_st* ctx_;
};

}  // namespace pralo
