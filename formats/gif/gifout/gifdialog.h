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
    CheckBox checkBox1_;
    CheckBox checkBox2_;
    GroupBox groupBox1_;
    GroupBox groupBox2_;
    OkButton okButton_;
    CancelButton cancelButton_;
    HelpButton helpButton_;
    OptionStore* optionStore_;
    ResourceModule* resourceModule_;
};

// DoExportDialog's work.
bool RunGifExportDialog(Window* parent, OptionStore* optionStore);
