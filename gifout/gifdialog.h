// The GIF export options dialog: two check boxes whose option keys are
// string resources 256 and 257 of the resource module gxo514.
#pragma once

#include "host/dialog.h"
#include "host/optionstore.h"

class GifExportDialog : public ModalDialog {
public:
    GifExportDialog(Window* parent, OptionStore* optionStore, ResourceModule* resourceModule);
    ~GifExportDialog() override;

    long OnOk();

private:
    CheckBox checkBox1;
    CheckBox checkBox2;
    GroupBox groupBox1;
    GroupBox groupBox2;
    OkButton okButton;
    CancelButton cancelButton;
    HelpButton helpButton;
    OptionStore* optionStore;
    ResourceModule* resourceModule;
};

// DoExportDialog's work.
bool RunGifExportDialog(Window* parent, OptionStore* optionStore);
