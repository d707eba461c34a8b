// The Photo CD import options dialog: radio buttons for the resolution,
// whose key and values are string resources 256-259 of pdi514, and 260-261
// for the two high resolutions; for the depth (262-264) and the highlights
// (265-267).
#pragma once

#include "host/dialog.h"
#include "host/optionstore.h"

class PcdImportDialog : public ModalDialog {
public:
    PcdImportDialog(Window* parent, OptionStore* optionStore, ResourceModule* resourceModule);
    ~PcdImportDialog() override;

    long OnOk();

private:
    OkButton okButton_;
    CancelButton cancelButton_;
    HelpButton helpButton_;
    RadioButton resolutionButton1_;
    RadioButton resolutionButton2_;
    RadioButton resolutionButton3_;
    RadioButton resolutionButton4_;
    RadioButton resolutionButton5_;
    RadioButton depthButton8_;
    RadioButton depthButton16_;
    RadioButton clipButton_;
    RadioButton rollOffButton_;
    GroupBox groupBox_;
    GroupBox depthBox_;
    GroupBox highlightsBox_;
    OptionStore* optionStore_;
    ResourceModule* resourceModule_;  // may be null
};

// DoImportDialog's work.
bool RunPcdImportDialog(Window* parent, OptionStore* optionStore);
