#include "rules/ConnectorError.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace pralo {

ConnectorError::ConnectorError(std::string code_, std::string detail_)
    : code(std::move(code_)), detail(std::move(detail_)), what_(code + ":" + detail) {}

const char* ConnectorError::what() const noexcept {
    return what_.c_str();
}

PlatformError::PlatformError(std::string domain_, long number_)
    : domain(std::move(domain_)),
      number(number_),
      what_(domain + " error " + std::to_string(number)) {}

const char* PlatformError::what() const noexcept {
    return what_.c_str();
}

const std::map<std::string, std::string, std::less<>>& messages() {
    static const std::map<std::string, std::string, std::less<>> table{
        {"integration",
         "Abra o Horos ou OsiriX, confirme os avisos iniciais e habilite XML-RPC na porta "
         "configurada."},
        {"folder", "Selecione INCOMING.noindex dentro do banco ativo do Horos ou OsiriX."},
        {"download",
         "Falha ao baixar ou validar uma imagem. Clique em Retomar para tentar novamente."},
        {"expired", "A sessão ou o acesso expirou. Solicite o exame novamente no sistema."},
        {"display", "Arquivos entregues. O visualizador ainda não confirmou a janela da série."},
        {"cancelled", "Transferência pausada. Clique em Retomar."},
    };
    return table;
}

const std::string& userMessage(std::string_view code) {
    const auto& table = messages();
    auto found = table.find(code);
    if (found == table.end()) found = table.find(codes::download);
    return found->second;
}

std::string numbered(std::string_view prefix, long number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

Failure describe(const std::exception_ptr& failure) {
    const std::string download(codes::download);
    if (!failure) return {download, numbered("native-", 0)};
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectorError& e) {
        return {e.code, e.detail};
    } catch (const PlatformError& e) {
        return {download, numbered("native-", e.number)};
    } catch (const std::system_error& e) {
        return {download, numbered("native-", e.code().value())};
    } catch (const std::bad_alloc&) {
        return {download, numbered("native-", ENOMEM)};
    } catch (...) {
        return {download, numbered("native-", 0)};
    }
}

}  // namespace pralo
