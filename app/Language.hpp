#pragma once

namespace pralo::app {

// The connector speaks Brazilian Portuguese only, whatever the user's locale: Qt's own texts
// (the folder chooser, message boxes, a text field's menu) follow its window's. Loads Qt's
// translations for pt_BR into the running QApplication, once; a missing file leaves Qt's texts
// in English and is logged, nothing more. Call after the QApplication exists.
void speakPortuguese();

}  // namespace pralo::app
