#pragma once

#include <string>

namespace pralo::texts {

// What the connector itself writes in its window, kept together for whoever reviews the wording.
// A transfer's own texts are the run's; failures' are beside their codes.
inline const std::string pending =
    "Há uma transferência pendente. Clique em Retomar ou solicite outro exame no sistema.";
inline const std::string badPort = "Informe uma porta XML-RPC entre 1024 e 65535.";
inline const std::string chooseIncoming =
    "Selecione INCOMING.noindex do banco ativo do Horos ou OsiriX. Os arquivos serão entregues "
    "completos.";
inline const std::string folderSet = "Pasta configurada. Clique em Retomar ou solicite um exame.";

}  // namespace pralo::texts
