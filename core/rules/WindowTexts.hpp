#pragma once

#include <cstddef>
#include <string>

namespace pralo::texts {

// What the connector itself writes in its window, kept together for whoever reviews the wording;
// failures' texts are beside their codes (`userMessage`).
inline const std::string pending =
    "Há uma transferência pendente. Clique em Retomar ou solicite outro exame no sistema.";
inline const std::string badPort = "Informe uma porta XML-RPC entre 1024 e 65535.";
inline const std::string chooseIncoming =
    "Selecione INCOMING.noindex do banco ativo do Horos ou OsiriX. Os arquivos serão entregues "
    "completos.";
inline const std::string folderSet = "Pasta configurada. Clique em Retomar ou solicite um exame.";
// The folder chooser's title.
inline const std::string chooserTitle = "Pasta do visualizador";

// A transfer's own: from the manifest to the first image, each image, and the end.
inline const std::string firstImage = "Baixando a primeira imagem…";
inline std::string delivered(std::size_t count, std::size_t total) {
    return std::to_string(count) + "/" + std::to_string(total) +
           " imagens verificadas e entregues ao visualizador.";
}
inline std::string completed(std::size_t total) {
    return "Concluído: " + std::to_string(total) +
           " imagens entregues. Série aberta no visualizador.";
}

}  // namespace pralo::texts
