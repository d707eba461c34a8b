/*
 * Shows the GIF export options dialog and keeps its two check boxes in the option store. The
 * constructor loads both boxes from the store and wires OK to OnOk, and OnOk is the only place
 * that writes them back. The store keys are not fixed: they are string resources of the loaded
 * module. RunGifExportDialog opens that module, runs the dialog and releases the module
 * afterwards. It returns whether the dialog ended with code 1.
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
    : ModalDialog(parent, ResourceId{kDialogId, module}),
      checkBox1(*this, 1),
      checkBox2(*this, 2),
      groupBox1(*this, 1),
      groupBox2(*this, 2),
      okButton(*this, 1),
      cancelButton(*this, 1),
      helpButton(*this, 1),
      optionStore(store),
      resourceModule(module) {
    EndResourceLoad();
    // The key is looked up in the module first, so the same store can answer differently under
    // another module.
    bool first = IsOn(optionStore->ReadValue(ResourceString(kFirstKey, resourceModule).CStr()));
    bool second = IsOn(optionStore->ReadValue(ResourceString(kSecondKey, resourceModule).CStr()));
    checkBox1.SetChecked(first);
    checkBox2.SetChecked(second);
    okButton.SetClickHandler([this] { return OnOk(); });
}

GifExportDialog::~GifExportDialog() = default;

long GifExportDialog::OnOk() {
    // Stored as the single digit 1 or 0, which IsOn reads back; only a leading 0 means off.
    HostString first(checkBox1.IsChecked() ? '1' : '0');
    optionStore->WriteValue(ResourceString(kFirstKey, resourceModule).CStr(), first);
    HostString second(checkBox2.IsChecked() ? '1' : '0');
    optionStore->WriteValue(ResourceString(kSecondKey, resourceModule).CStr(), second);
    // Close(1) makes Run return 1, which RunGifExportDialog turns into true.
    Close(1);
    return 0;
}

bool RunGifExportDialog(Window* parent, OptionStore* optionStore) {
    // Without a window or a store, nothing is shown and the result is false.
    if (!parent || !optionStore) return false;
    HostString name("gxo");
    name.AppendNumber(514);
    ResourceModule* module = ResourceModule::Open(name, UiLanguage());
    // Without its resources there is nothing to show; the settings stay.
    if (!module) return true;
    bool result;
    {
        GifExportDialog dialog(parent, optionStore, module);
        result = dialog.Run() == 1;
    }
    ResourceModule::Release(module);
    return result;
}
