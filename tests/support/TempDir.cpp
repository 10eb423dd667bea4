/*
 * Gives tests a private folder that disappears with its object, and small helpers that read, write
 * and inspect files. The helpers throw on failure so a test stops at the cause, while the
 * destructor swallows errors because it must not throw.
 */
#include "support/TempDir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace pralo::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pralo-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a folder only on the next increment, so the permissions are widened
        // just in time for it. Links are left out because changing permissions follows them and
        // could alter a folder outside this tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream out;
    // For an empty file this sets the fail bit on `out`, which does no harm: the result is still
    // an empty string.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

unsigned modeOf(const std::filesystem::path& file) {
    struct stat info {};
    // lstat describes a symbolic link itself, not its target. The mask drops the file type, so
    // 0100600 becomes 0600.
    if (lstat(file.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + file.string());
    return info.st_mode & 07777;
}

}  // namespace pralo::test
