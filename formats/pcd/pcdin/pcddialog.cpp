#include "pcddialog.h"

namespace {
constexpr uint16_t kDialogId = 16104;
constexpr uint16_t kKey = 256;
constexpr uint16_t kValue1 = 257;
constexpr uint16_t kValue2 = 258;
constexpr uint16_t kValue3 = 259;
constexpr uint16_t kValue4 = 260;
constexpr uint16_t kValue5 = 261;
constexpr uint16_t kDepthKey = 262, kDepth8 = 263, kDepth16 = 264;
constexpr uint16_t kHighlightsKey = 265, kClip = 266, kRollOff = 267;
}  // namespace

PcdImportDialog::PcdImportDialog(Window* parent, OptionStore* store, ResourceModule* module)
    : ModalDialog(parent, ResourceId{kDialogId, module}), okButton_(*this, 1), cancelButton_(*this, 1),
      helpButton_(*this, 1), resolutionButton1_(*this, 1), resolutionButton2_(*this, 2), resolutionButton3_(*this, 3),
      resolutionButton4_(*this, 4), resolutionButton5_(*this, 5), depthButton8_(*this, 6), depthButton16_(*this, 7),
      clipButton_(*this, 8), rollOffButton_(*this, 9), groupBox_(*this, 1), depthBox_(*this, 2),
      highlightsBox_(*this, 3), optionStore_(store), resourceModule_(module) {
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
    // The same for the depth and the highlights: anything but the second
    // value selects the first (the default).
    auto stored = [&](uint16_t key) { return optionStore_->ReadValue(ResourceString(key, resourceModule_).CStr()); };
    if (stored(kDepthKey).Equals(ResourceString(kDepth16, resourceModule_))) depthButton16_.SetChecked(true);
    else depthButton8_.SetChecked(true);
    if (stored(kHighlightsKey).Equals(ResourceString(kRollOff, resourceModule_))) rollOffButton_.SetChecked(true);
    else clipButton_.SetChecked(true);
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
    // The depth and the highlights are stored only when the choice is not
    // what a read would take anyway: an option file of a user who never
    // touched them stays as it was.
    auto store = [&](uint16_t key, uint16_t value, uint16_t fallback) {
        const HostString k = ResourceString(key, resourceModule_);
        const HostString v = ResourceString(value, resourceModule_);
        HostString now = optionStore_->ReadValue(k.CStr());
        if (now.IsEmpty()) now = ResourceString(fallback, resourceModule_);
        if (!now.Equals(v)) optionStore_->WriteValue(k.CStr(), v);
    };
    store(kDepthKey, depthButton16_.IsChecked() ? kDepth16 : kDepth8, kDepth8);
    store(kHighlightsKey, rollOffButton_.IsChecked() ? kRollOff : kClip, kClip);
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
