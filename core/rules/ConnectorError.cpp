/*
 * Keeps one table of failure codes with their texts and user messages, and turns exceptions into
 * the form that is reported and logged. Lookups by code or by text scan the table, while user
 * messages come from a map built from it on first use. A caught exception passes through
 * `describe` to become a `Failure`, which `logged` then writes as one line.
 */
#include "rules/ConnectorError.hpp"

#include <cerrno>
#include <new>
#include <ostream>
#include <system_error>

namespace pralo {

namespace {

struct CodeEntry {
    Code code;
    std::string_view text;
    std::string_view message;
};

// Every code with its text and the user's message, in one place.
constexpr CodeEntry codeTable[] = {
    {Code::integration, "integration",
     "Abra o Horos ou OsiriX, confirme os avisos iniciais e habilite XML-RPC na porta "
     "configurada."},
    {Code::folder, "folder",
     "Selecione INCOMING.noindex dentro do banco ativo do Horos ou OsiriX."},
    {Code::download, "download",
     "Falha ao baixar ou validar uma imagem. Clique em Retomar para tentar novamente."},
    {Code::expired, "expired",
     "A sessão ou o acesso expirou. Solicite o exame novamente no sistema."},
    {Code::display, "display",
     "Arquivos entregues. O visualizador ainda não confirmou a janela da série."},
    {Code::cancelled, "cancelled", "Transferência pausada. Clique em Retomar."},
};

const CodeEntry& entryOf(Code code) {
    for (const auto& entry : codeTable)
        if (entry.code == code) return entry;
    // Row 2 is the download entry, so reordering the table changes this fallback.
    return codeTable[2];  // every enumerator has a row; the compiler cannot see it
}

}  // namespace

std::string_view text(Code code) {
    return entryOf(code).text;
}

std::optional<Code> codeNamed(std::string_view wire) {
    for (const auto& entry : codeTable)
        if (entry.text == wire) return entry.code;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Code code) {
    return out << text(code);
}

ConnectorError::ConnectorError(Code code_, std::string detail_, std::string words_)
    : code(code_), detail(std::move(detail_)), words(std::move(words_)) {
    // The colon is written even without a detail: "download:checksum" with one, "download:"
    // without.
    what_ = std::string(text(code));
    what_ += ':';
    what_ += detail;
}

const char* ConnectorError::what() const noexcept {
    return what_.c_str();
}

// Members are initialised in the order the class declares them, so `what_` must stay declared
// after `domain` and `number`. It reads the members because `domain_` has already been moved from.
PlatformError::PlatformError(std::string domain_, long number_, std::string words_)
    : domain(std::move(domain_)),
      number(number_),
      words(std::move(words_)),
      what_(domain + " error " + std::to_string(number)) {
    if (words.empty() && domain == "errno") words = errnoWords(static_cast<int>(number));
}

std::string logged(const Failure& failure) {
    // The local `text` hides the function of that name, hence the qualified call.
    std::string text(pralo::text(failure.code));
    if (!failure.detail.empty()) {
        text += " (";
        text += failure.detail;
        text += ')';
    }
    if (!failure.words.empty()) {
        text += ": ";
        text += failure.words;
    }
    return text;
}

std::string errnoWords(int number) {
    return std::generic_category().message(number);
}

const char* PlatformError::what() const noexcept {
    return what_.c_str();
}

const std::map<std::string, std::string, std::less<>>& messages() {
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> byText;
        for (const auto& entry : codeTable)
            byText.emplace(std::string(entry.text), std::string(entry.message));
        return byText;
    }();
    return table;
}

const std::string& userMessage(Code code) {
    // The unchecked `find` relies on the map holding every text that `text(code)` can return; both
    // come from `codeTable`.
    return messages().find(text(code))->second;
}

const std::string& userMessage(std::string_view code) {
    return userMessage(codeNamed(code).value_or(Code::download));
}

std::string numbered(std::string_view prefix, long number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

Failure describe(const std::exception_ptr& failure) {
    const Code download = Code::download;
    // Rethrowing a null pointer is undefined behaviour, so it is answered before the `try`.
    if (!failure) return {download, numbered("native-", 0), {}};
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectorError& e) {
        return {e.code, e.detail, e.words};
    } catch (const PlatformError& e) {
        return {download, numbered("native-", e.number), e.words};
    } catch (const std::system_error& e) {
        // Takes in classes derived from `std::system_error` too, such as
        // `std::filesystem::filesystem_error`. The number keeps its value but not its category.
        return {download, numbered("native-", e.code().value()), e.code().message()};
    } catch (const std::bad_alloc&) {
        return {download, numbered("native-", ENOMEM), errnoWords(ENOMEM)};
    } catch (...) {
        // Any other type, a `std::runtime_error` for instance, becomes "native-0" and its own
        // message is dropped.
        return {download, numbered("native-", 0), {}};
    }
}

}  // namespace pralo
