#include "app/CommandLine.hpp"

#include <ostream>

#include "BuildConfig.hpp"
#include "main/SelfTest.hpp"

namespace pralo::app {

const std::string_view usageText =
    "Usage: pralo-connector [URL...]\n"
    "       pralo-connector --help | --version | --self-test\n"
    "\n"
    "Receives exams from the reporting system and delivers them to the DICOM viewer\n"
    "(Horos or OsiriX). Without arguments it opens its window. Given pralo-osirix://\n"
    "URLs, as the browser starts it, it hands them to the connector already running\n"
    "for this user, or becomes that connector.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "      --self-test\n"
    "                 check the built-in safety rules and exit (no network, viewer\n"
    "                 or settings needed)\n"
    "\n"
    "See pralo-connector(1).\n";

namespace {

// The argument as it may go to a terminal: control bytes would be the terminal's commands.
std::string printable(const std::string& argument) {
    std::string shown;
    for (const char c : argument)
        shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return shown;
}

}  // namespace

std::optional<int> answerOptions(const std::vector<std::string>& arguments, std::ostream& out,
                                 std::ostream& err) {
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            out << usageText;
            return 0;
        }
        if (argument == "--version") {
            out << "pralo-connector " << build::version << '\n';
            return 0;
        }
        if (argument == "--self-test") return runSelfTest(out, err);
        // Only "--name" is refused: a request URL never starts with a dash, and single-dash
        // words are Qt's own options (-platform, -style), which QApplication takes later.
        if (argument.size() > 2 && argument.starts_with("--")) {
            err << "pralo-connector: unknown option '" << printable(argument)
                << "'\nTry 'pralo-connector --help'.\n";
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace pralo::app
