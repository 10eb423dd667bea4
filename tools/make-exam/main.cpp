/*
 * Hands the command line to runMakeExam, less the program name when there is one.
 */
#include <iostream>
#include <string>
#include <vector>

#include "make-exam/Program.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return pralo::tools::runMakeExam(arguments, std::cout, std::cerr);
}
