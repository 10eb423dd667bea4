// Another start of the connector as far as the log goes: opens connector.log in a folder without
// rotating it, appends its lines and ends. Usage: log-append FOLDER LINES BYTES [--repeat]
// With --repeat every line is the same one, and the program returns from main without closing
// the log, as a program that forgets to does.
#include <cstdio>
#include <string>

#include "platform/SupportLog.hpp"

int main(int argc, char** argv) {
    const bool repeat = argc == 5 && std::string(argv[4]) == "--repeat";
    if (argc != 4 && !repeat) return 2;
    const auto opened = pralo::supportLog::open(argv[1], /*rotating=*/false);
    if (!opened) {
        std::fprintf(stderr, "log-append: %s\n", opened.error().c_str());
        return 1;
    }
    const int lines = std::stoi(argv[2]);
    const std::string filler(static_cast<std::size_t>(std::stoi(argv[3])), 'o');
    for (int i = 0; i < lines; ++i)
        pralo::supportLog::info("other start line " + std::to_string(repeat ? 0 : i) + " " +
                                filler);
    if (!repeat) pralo::supportLog::close();
    return 0;
}
