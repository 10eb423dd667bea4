// Runs one program in a mount namespace of its own where a folder of the test's stands in place
// of another. A browser started by it then reads the test's managed policy from the folder the
// browser itself reads (/etc/chromium/policies/managed/), while the machine's folder stays as it
// is and no other browser sees the test's policy; the view ends with the program, however it ends.
//
//   bind-run FOLDER OVER -- PROGRAM ARGS...
//
// Exits 77 when this machine allows no private mount namespace, 2 on bad use, 3 when FOLDER
// cannot be put over OVER, 127 when PROGRAM cannot be started.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "support/MountNamespace.hpp"

int main(int argc, char** argv) {
    if (argc < 5 || std::string_view(argv[3]) != "--") {
        std::cerr << "usage: bind-run FOLDER OVER -- PROGRAM ARGS...\n";
        return 2;
    }
    if (!pralo::test::enterMountNamespace()) {
        std::cerr << "bind-run: this machine allows no private mount namespace\n";
        return 77;
    }
    if (::mount(argv[1], argv[2], nullptr, MS_BIND, nullptr) != 0) {
        std::cerr << "bind-run: cannot put " << argv[1] << " over " << argv[2] << ": "
                  << std::strerror(errno) << "\n";
        return 3;
    }
    ::execv(argv[4], argv + 4);
    std::cerr << "bind-run: cannot start " << argv[4] << ": " << std::strerror(errno) << "\n";
    return 127;
}
