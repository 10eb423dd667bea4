#include <cstring>
#include <iostream>

#include "rules/SelfTest.hpp"

int main(int argc, char** argv) {
    // Decided before anything else exists: the self-test never builds the application.
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "--self-test") == 0)
            return pralo::runSelfTest(std::cout, std::cerr);

    std::cerr << "pralo-connector: the desktop window arrives in a later version; "
                 "run with --self-test to check the built-in rules\n";
    return 2;
}
