#include "pcddialog.h"

namespace {
constexpr uint16_t kDialogId = 16104;
constexpr uint16_t kKey = 256;
constexpr uint16_t kValue1 = 257;
constexpr uint16_t kValue2 = 258;
constexpr uint16_t kValue3 = 259;
constexpr uint16_t kValue4 = 260;
constexpr uint16_t kValue5 = 261;
}  // namespace

PcdImportDialog::PcdImportDialog(Window* parent, OptionStore* store, ResourceModule* module)
    : ModalDialog(parent, ResourceId{kDialogId, module}), okButton_(*this, 1), cancelButton_(*this, 1),
      helpButton_(*this, 1), resolutionButton1_(*this, 1), resolutionButton2_(*this, 2), resolutionButton3_(*this, 3),
      resolutionButton4_(*this, 4), resolutionButton5_(*this, 5), groupBox_(*this, 1), optionStore_(store),
      resourceModule_(module) {
    EndResourceLoad();
    optionStore_->Prepare();
    // Compared as stored, without normalising; anything else (an empty or
    // absent value included) selects the third button.
    HostString value = optionStore_->ReadValue(ResourceString(kKey, resourceModule_).CStr());
    if (value.Equals(ResourceString(kValue1, resourceModule_))) resolutionButton1_.SetChecked(true);
    else if (value.Equals(ResourceString(kValue2, resourceModule_))) resolutionButton2_.SetChecked(true);
    else if (value.Equals(ResourceString(kValue4, resourceModule_))) resolutionButton4_.SetChecked(true);
    else if (value.Equals(ResourceString(kValue5, resourceModule_))) resolutionButton5_.SetChecked(true);
    else resolutionButton3_.SetChecked(true);
    okButton_.SetClickHandler([this] { return OnOk(); });
}

PcdImportDialog::~PcdImportDialog() = default;

long PcdImportDialog::OnOk() {
    uint16_t chosen = resolutionButton1_.IsChecked()   ? kValue1
                      : resolutionButton2_.IsChecked() ? kValue2
                      : resolutionButton4_.IsChecked() ? kValue4
                      : resolutionButton5_.IsChecked() ? kValue5
                                                       : kValue3;
    optionStore_->WriteValue(ResourceString(kKey, resourceModule_).CStr(), ResourceString(chosen, resourceModule_));
    optionStore_->Commit();
    Close(1);
    return 0;
}

bool RunPcdImportDialog(Window* parent, OptionStore* optionStore) {
    if (!parent || !optionStore) return false;
    HostString name("pdi");
    name.AppendNumber(514);
    // Built and run even without its module: Run then finds no dialog
    // resource and ends at once with a non-OK result.
    ResourceModule* module = ResourceModule::Open(name, UiLanguage());
    bool result;
    {
        PcdImportDialog dialog(parent, optionStore, module);
        result = dialog.Run() == 1;
    }
    if (module) ResourceModule::Release(module);
    return result;
}
