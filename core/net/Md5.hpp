#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace pralo {

// Size of each read while a file is digested: the file is never held in memory as a whole.
inline constexpr std::size_t digestReadSize = 1048576;

// The MD5 digest of everything `fd` reads from its current offset to its end, in reads of
// `digestReadSize`, as 32 lower-case hexadecimal digits in `hex`. Returns the errno of a failed
// read.
std::error_code md5OfFile(int fd, std::string& hex);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

}  // namespace pralo
