// The Photo CD import options dialog: three radio buttons for the
// resolution, whose key and values are string resources 256-259 of pdi514.
#pragma once

#include "host/dialog.h"
#include "host/optionstore.h"

class PcdImportDialog : public ModalDialog {
public:
    PcdImportDialog(Window* parent, OptionStore* optionStore, ResourceModule* resourceModule);
    ~PcdImportDialog() override;

    long OnOk();

private:
    OkButton okButton;
    CancelButton cancelButton;
    HelpButton helpButton;
    RadioButton resolutionButton1;
    RadioButton resolutionButton2;
    RadioButton resolutionButton3;
    GroupBox groupBox;
    OptionStore* optionStore;
    ResourceModule* resourceModule;  // may be null
};

// DoImportDialog's work.
bool RunPcdImportDialog(Window* parent, OptionStore* optionStore);
