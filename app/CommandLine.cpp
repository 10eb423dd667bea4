#include "app/CommandLine.hpp"

#include <algorithm>
#include <array>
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
    "The diagnostics log for support is \"connector.log\" in the support folder\n"
    "($XDG_DATA_HOME/Pralo OsiriX, usually ~/.local/share/Pralo OsiriX).\n"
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

// Qt's own options, which QApplication takes out of the arguments later; the first group is
// followed by a value (or written "-name=value").
constexpr std::array<std::string_view, 12> qtOptionsWithValue{
    "-platform",        "-platformpluginpath", "-platformtheme", "-plugin",
    "-qwindowgeometry", "-qwindowicon",        "-qwindowtitle",  "-session",
    "-display",         "-geometry",           "-style",         "-stylesheet"};
constexpr std::array<std::string_view, 5> qtFlags{"-reverse", "-widgetcount", "-nograb", "-dograb",
                                                  "-sync"};

bool among(const auto& names, std::string_view word) {
    return std::find(names.begin(), names.end(), word) != names.end();
}

// Output that cannot be written is an error, not an answer: `--help > /dev/full` fails.
int written(std::ostream& out, std::ostream& err, int status) {
    out.flush();
    if (out) return status;
    err << "pralo-connector: cannot write the answer\n";
    return status == 0 ? 1 : status;
}

}  // namespace

std::optional<int> answerOptions(const std::vector<std::string>& arguments, std::ostream& out,
                                 std::ostream& err) {
    // The self-test wins wherever it stands: it never starts anything.
    if (std::find(arguments.begin(), arguments.end(), "--self-test") != arguments.end())
        return runSelfTest(out, err);  // it checks its own output
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            out << usageText;
            return written(out, err, 0);
        }
        if (argument == "--version") {
            out << "pralo-connector " << build::version << '\n';
            return written(out, err, 0);
        }
        // A request URL never starts with a dash: anything else that does is an option, and
        // only Qt's own are left for QApplication.
        if (!argument.starts_with('-')) continue;
        const std::string_view name = std::string_view(argument).substr(0, argument.find('='));
        if (among(qtOptionsWithValue, name)) {
            if (name.size() == argument.size()) ++i;  // its value follows
            continue;
        }
        if (among(qtFlags, argument)) continue;
        err << "pralo-connector: unknown option '" << printable(argument)
            << "'\nTry 'pralo-connector --help'.\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace pralo::app
