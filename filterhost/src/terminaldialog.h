// Shows the plug-ins' dialogs in the terminal with ncurses.
#pragma once

#include "host/dialog.h"

#include <string>

namespace fh {

// The host's own texts around the dialogs, in the dialogs' language
// (UiLanguage): German where the resources are German, else English.
// `english` is one of the texts below; anything else is returned as it is.
std::string HostText(const std::string& english);

class TerminalDialogBackend : public DialogBackend {
public:
    void Show(ModalDialog& dialog) override;
    void ShowHelp(ModalDialog& dialog) override;

private:
    bool helpRequested_ = false;
};

}  // namespace fh
