/*
 * Pins the text that failures turn into: the user messages looked up by code, the numbered codes,
 * and what describe and logged make of an exception. The two Describe tests walk tables of
 * exception pointers through describe. The first compares the code and detail it returns, the
 * second the detail, the words and the line that logged builds from all three.
 */
#include "rules/ConnectorError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace pralo {
namespace {

// The user messages, written as UTF-8 bytes so that a change of encoding or of a single letter
// shows up here.
TEST(Messages, AreTheSixTextsByteForByte) {
    // The whole map is compared, so a code added or missing fails as well as a changed text. A hex
    // escape takes in every hex digit that follows it, so a letter from a to f straight after one
    // would become part of it; here the next letters are o, r and n.
    const std::map<std::string, std::string, std::less<>> expected{
        {"integration",
         "Abra o Horos ou OsiriX, confirme os avisos iniciais e habilite XML-RPC na porta "
         "configurada."},
        {"folder", "Selecione INCOMING.noindex dentro do banco ativo do Horos ou OsiriX."},
        {"download",
         "Falha ao baixar ou validar uma imagem. Clique em Retomar para tentar novamente."},
        {"expired", "A sess\xC3\xA3o ou o acesso expirou. Solicite o exame novamente no sistema."},
        {"display",
         "Arquivos entregues. O visualizador ainda n\xC3\xA3o confirmou a janela da s\xC3\xA9rie."},
        {"cancelled", "Transfer\xC3\xAAncia pausada. Clique em Retomar."},
    };
    EXPECT_EQ(messages(), expected);
}

TEST(Messages, UnknownCodeShowsTheDownloadMessage) {
    // A known code comes first, to show that the lookup does not simply return the download text
    // for everything.
    EXPECT_EQ(userMessage("expired"), messages().at("expired"));
    EXPECT_EQ(userMessage("no-such-code"), messages().at("download"));
    EXPECT_EQ(userMessage(""), messages().at("download"));
}

TEST(Numbered, KeepsTheSignSoNegativeNumbersGiveTwoHyphens) {
    // The first hyphen ends the prefix and the second is the minus sign of -1.
    EXPECT_EQ(numbered("request-network-", -1), "request-network--1");
    EXPECT_EQ(numbered("http-", 403), "http-403");
    EXPECT_EQ(numbered("request-network-", 0), "request-network-0");
}

struct DescribeCase {
    const char* name;
    // An exception_ptr lets one table hold exceptions of unrelated types, and a null one stands
    // for no failure.
    std::exception_ptr failure;
    std::string code;
    std::string detail;
};

TEST(Describe, TellsConnectorErrorsFromPlatformFailures) {
    // Only a ConnectorError keeps its own code. The others become "download" with "native-" and
    // their number, so 16 gives "native-16". An exception without a number and a null pointer both
    // give "native-0". The 28 is ENOSPC written out, so that row holds where the platform gives it
    // that value.
    const DescribeCase cases[] = {
        {"connector error keeps code and detail",
         std::make_exception_ptr(ConnectorError(Code::expired, "http-403")), "expired", "http-403"},
        {"connector error with empty detail", std::make_exception_ptr(ConnectorError(Code::folder)),
         "folder", ""},
        {"platform error number", std::make_exception_ptr(PlatformError("simdjson", 16)),
         "download", "native-16"},
        {"negative platform number", std::make_exception_ptr(PlatformError("curl", -1)), "download",
         "native--1"},
        {"system error carries errno",
         std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), "download",
         "native-28"},
        {"anything else has no number", std::make_exception_ptr(std::runtime_error("x")),
         "download", "native-0"},
        {"no failure at all", std::exception_ptr(), "download", "native-0"},
    };
    for (const auto& c : cases) {
        // The last row passes a null pointer, which describe must catch before any rethrow:
        // rethrowing a null exception_ptr is undefined.
        const Failure f = describe(c.failure);
        EXPECT_EQ(f.code, c.code) << c.name;
        EXPECT_EQ(f.detail, c.detail) << c.name;
    }
}

// The log's words come with the failure, never in its detail: the status file and the server
// see the same codes as before.
TEST(Describe, KeepsThePlatformsWordsForTheLogOnly) {
    // The logged line is the code, then the detail in parentheses, then a colon and the words. An
    // empty part takes its punctuation with it: no detail and no words leave "display", no words
    // alone leave "download (native-0)". The errno rows spell out the C library's English texts.
    const struct {
        const char* name;
        std::exception_ptr failure;
        std::string detail;
        std::string words;
        std::string logged;
    } cases[] = {
        {"connector error with words",
         std::make_exception_ptr(
             ConnectorError(Code::download, "request-network-7", "Couldn't connect to server")),
         "request-network-7", "Couldn't connect to server",
         "download (request-network-7): Couldn't connect to server"},
        {"connector error without", std::make_exception_ptr(ConnectorError(Code::display)), "", "",
         "display"},
        {"errno platform error takes strerror's words",
         std::make_exception_ptr(PlatformError("errno", ENOTDIR)),
         "native-" + std::to_string(ENOTDIR), errnoWords(ENOTDIR),
         "download (native-" + std::to_string(ENOTDIR) + "): Not a directory"},
        {"a decoder's own words",
         std::make_exception_ptr(PlatformError("simdjson", 16,
                                               "The JSON element does not have "
                                               "the requested type.")),
         "native-16", "The JSON element does not have the requested type.",
         "download (native-16): The JSON element does not have the requested type."},
        {"system error",
         std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), "native-28",
         "No space left on device", "download (native-28): No space left on device"},
        {"no failure at all", std::exception_ptr(), "native-0", "", "download (native-0)"},
    };
    for (const auto& c : cases) {
        const Failure f = describe(c.failure);
        EXPECT_EQ(f.detail, c.detail) << c.name;
        EXPECT_EQ(f.words, c.words) << c.name;
        // The code has no check of its own in this loop; it is covered as the start of the logged
        // line.
        EXPECT_EQ(logged(f), c.logged) << c.name;
    }
}

}  // namespace
}  // namespace pralo
