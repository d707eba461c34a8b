#include "pcddialog.h"

namespace {
constexpr uint16_t kDialogId = 16104;
constexpr uint16_t kKey = 256;
constexpr uint16_t kValue1 = 257;
constexpr uint16_t kValue2 = 258;
constexpr uint16_t kValue3 = 259;
}  // namespace

PcdImportDialog::PcdImportDialog(Window* parent, OptionStore* store, ResourceModule* module)
    : ModalDialog(parent, ResourceId{kDialogId, module}),
      okButton(*this, 1),
      cancelButton(*this, 1),
      helpButton(*this, 1),
      resolutionButton1(*this, 1),
      resolutionButton2(*this, 2),
      resolutionButton3(*this, 3),
      groupBox(*this, 1),
      optionStore(store),
      resourceModule(module) {
    EndResourceLoad();
    optionStore->Prepare();
    // Compared as stored, without normalising; anything else (an empty or
    // absent value included) selects the third button.
    HostString value = optionStore->ReadValue(ResourceString(kKey, resourceModule).CStr());
    if (value.Equals(ResourceString(kValue1, resourceModule))) resolutionButton1.SetChecked(true);
    else if (value.Equals(ResourceString(kValue2, resourceModule))) resolutionButton2.SetChecked(true);
    else resolutionButton3.SetChecked(true);
    okButton.SetClickHandler([this] { return OnOk(); });
}

PcdImportDialog::~PcdImportDialog() = default;

long PcdImportDialog::OnOk() {
    uint16_t chosen = resolutionButton1.IsChecked() ? kValue1 : resolutionButton2.IsChecked() ? kValue2 : kValue3;
    optionStore->WriteValue(ResourceString(kKey, resourceModule).CStr(), ResourceString(chosen, resourceModule));
    optionStore->Commit();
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
