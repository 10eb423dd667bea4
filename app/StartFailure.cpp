/*
 * Reports a failed start in three places: the error stream, the support log and a message box in
 * Portuguese. The kind of problem picks a set of texts, and whether an exam request was lost picks
 * the advice shown from it. The technical detail goes to all three, while the user's texts appear
 * only in the box. The helpers that look for requests among the arguments let a caller fill in
 * that flag and log a start without its contents.
 */
#include "app/StartFailure.hpp"

#include <QApplication>
#include <QMessageBox>

#include <memory>
#include <ostream>

#include "app/Language.hpp"
#include "app/MainWindow.hpp"
#include "main/RequestUrl.hpp"
#include "platform/SupportLog.hpp"

namespace pralo::app {

namespace {

// Points at string literals, which live as long as the program, so copies need no ownership.
struct Wording {
    const char* what;
    const char* withRequest;  // what to do when an exam request was dropped
    const char* withoutRequest;
};

// The switch has no default, so compilers that check enum switches can warn about a new problem
// left out here. `unanswered` breaks out to the final return, which therefore also gives every
// path a result.
Wording wording(StartProblem problem) {
    switch (problem) {
        case StartProblem::privateFolder:
            return {
                "O conector não pôde iniciar: sua pasta privada está indisponível ou "
                "acessível a outros usuários.",
                "Reinicie o computador e solicite o exame novamente no sistema. Se persistir, "
                "contate o suporte.",
                "Reinicie o computador e abra o conector novamente. Se persistir, contate o "
                "suporte."};
        case StartProblem::supportFolder:
            return {
                "O conector não pôde iniciar: sua pasta de dados está indisponível ou pode "
                "ser alterada por outros usuários.",
                "Contate o suporte e informe os detalhes desta mensagem. Depois, solicite o "
                "exame novamente no sistema.",
                "Contate o suporte e informe os detalhes desta mensagem."};
        // The requests have already been handed over here, so the advice is to wait first and ask
        // again only if the exam does not arrive.
        case StartProblem::unconfirmed:
            return {
                "O pedido foi entregue ao conector já aberto, mas ele ainda não confirmou o "
                "recebimento.",
                "O exame pode chegar ao visualizador em instantes. Se não chegar, encerre o "
                "conector e solicite o exame novamente no sistema.",
                "Se a janela do conector não aparecer, encerre-o e abra-o novamente."};
        case StartProblem::channel:
            return {"O conector não pôde se preparar para receber exames.",
                    "Encerre o conector, se estiver aberto, e solicite o exame novamente no "
                    "sistema. Se persistir, reinicie o computador.",
                    "Encerre o conector, se estiver aberto, e abra-o novamente. Se persistir, "
                    "reinicie o computador."};
        case StartProblem::unanswered:
            break;
    }
    return {"Outro conector já está aberto, mas não respondeu.",
            "Encerre-o e solicite o exame novamente no sistema. Se persistir, reinicie o "
            "computador.",
            "Encerre-o e abra o conector novamente. Se persistir, reinicie o computador."};
}

}  // namespace

bool carriesRequest(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        if (manifestUrlOfRequest(argument)) return true;
    return false;
}

// Counts only, because the result goes to the log: three arguments of which one is a request give
// "3 argument(s), 1 of them exam request(s)".
std::string describeArguments(const std::vector<std::string>& arguments) {
    std::size_t requests = 0;
    for (const std::string& argument : arguments)
        if (manifestUrlOfRequest(argument)) ++requests;
    return std::to_string(arguments.size()) + " argument(s), " + std::to_string(requests) +
           " of them exam request(s)";
}

int reportStartFailure(const StartFailure& failure, int& argc, char** argv, std::ostream& errors) {
    // First, so a terminal user has it even when no window can be shown.
    errors << "pralo-connector: " << failure.detail << std::endl;
    supportLog::warn("start failed: " + failure.detail +
                     (failure.requestLost ? " (an exam request came with it)" : ""));

    std::unique_ptr<QApplication> made;
    // An application may already exist, as when listening fails late in a start, and Qt allows
    // only one. One made here is declared before the box, so it outlives it, and it keeps
    // referring to `argc` and `argv`, which is why `argc` comes by reference.
    if (QApplication::instance() == nullptr) made = std::make_unique<QApplication>(argc, argv);
    speakPortuguese();
    QApplication::setWindowIcon(connectorIcon());

    const Wording text = wording(failure.problem);
    QMessageBox box(QMessageBox::Critical, connectorTitle(), QString::fromUtf8(text.what),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startFailure"));
    box.setInformativeText(
        QString::fromUtf8(failure.requestLost ? text.withRequest : text.withoutRequest));
    box.setDetailedText(QString::fromStdString(failure.detail));
    // Runs its own event loop and blocks until the user closes the box, so this works before the
    // program's main loop has started.
    box.exec();
    return 1;
}

}  // namespace pralo::app
