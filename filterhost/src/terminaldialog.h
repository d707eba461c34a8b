// Shows the plug-ins' dialogs in the terminal with ncurses.
#pragma once

#include "host/dialog.h"

namespace fh {

class TerminalDialogBackend : public DialogBackend {
public:
    void Show(ModalDialog& dialog) override;
    void ShowHelp(ModalDialog& dialog) override;

private:
    bool helpRequested_ = false;
};

}  // namespace fh
