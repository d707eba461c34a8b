/*
 * Shows the GIF export options dialog: two check boxes whose states are read from an option store
 * on opening and written back as '1' or '0' on OK. Both option keys are string resources of a
 * module opened by name. RunGifExportDialog opens that module, runs the dialog and releases the
 * module afterwards.
 */
#include "gifdialog.h"

namespace {
constexpr uint16_t kDialogId = 16101;
constexpr uint16_t kFirstKey = 256;
constexpr uint16_t kSecondKey = 257;

// A setting is on unless its stored text begins with the digit 0; absent or
// empty counts as on.
bool IsOn(const HostString& value) { return value.First() != '0'; }
}  // namespace

GifExportDialog::GifExportDialog(Window* parent, OptionStore* store, ResourceModule* module)
    : ModalDialog(parent, ResourceId{kDialogId, module}), checkBox1_(*this, 1), checkBox2_(*this, 2),
      groupBox1_(*this, 1), groupBox2_(*this, 2), okButton_(*this, 1), cancelButton_(*this, 1), helpButton_(*this, 1),
      optionStore_(store), resourceModule_(module) {
    EndResourceLoad();
    // Since an absent key reads as on, a store with no saved settings shows both boxes checked.
    bool first = IsOn(optionStore_->ReadValue(ResourceString(kFirstKey, resourceModule_).CStr()));
    bool second = IsOn(optionStore_->ReadValue(ResourceString(kSecondKey, resourceModule_).CStr()));
    checkBox1_.SetChecked(first);
    checkBox2_.SetChecked(second);
    okButton_.SetClickHandler([this] { return OnOk(); });
}

GifExportDialog::~GifExportDialog() = default;

long GifExportDialog::OnOk() {
    // A single digit is stored, which IsOn reads back: '0' is off, anything else is on.
    HostString first(checkBox1_.IsChecked() ? '1' : '0');
    optionStore_->WriteValue(ResourceString(kFirstKey, resourceModule_).CStr(), first);
    HostString second(checkBox2_.IsChecked() ? '1' : '0');
    optionStore_->WriteValue(ResourceString(kSecondKey, resourceModule_).CStr(), second);
    // The 1 passed here is the Run result that RunGifExportDialog counts as accepted.
    Close(1);
    return 0;
}

bool RunGifExportDialog(Window* parent, OptionStore* optionStore) {
    // With no parent or no store, nothing is shown and the answer is false.
    if (!parent || !optionStore) return false;
    HostString name("gxo");
    name.AppendNumber(514);
    ResourceModule* module = ResourceModule::Open(name, UiLanguage());
    // Without its resources there is nothing to show; the settings stay.
    if (!module) return true;
    bool result;
    {
        // The dialog is scoped so that it is destroyed before Release frees the module it loaded
        // its resources from.
        GifExportDialog dialog(parent, optionStore, module);
        result = dialog.Run() == 1;
    }
    ResourceModule::Release(module);
    return result;
}
