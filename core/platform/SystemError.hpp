#pragma once

#include <cerrno>
#include <system_error>

namespace pralo {

// The error the last failed system call left in errno.
inline std::error_code lastError() {
    return {errno, std::generic_category()};
}

inline std::error_code errorOf(std::errc error) {
    return std::make_error_code(error);
}

}  // namespace pralo
