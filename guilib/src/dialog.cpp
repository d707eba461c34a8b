/*
 * Modal dialog support: a ModalDialog looks up its resource from the given module, and each
 * Control adds itself to the dialog's control list on construction and removes itself on
 * destruction. Run hands the dialog to one process-wide backend set by SetBackend, which shows it
 * until something calls Close. A run that cannot start returns 0 and leaves its reason for
 * LastRunFailure.
 */
#include "host/dialog.h"

#include <algorithm>

namespace {
DialogBackend* g_backend = nullptr;
DialogFailure g_lastFailure = DialogFailure::None;
}  // namespace

Control::Control(ModalDialog& dialog, std::string kind, uint16_t controlId)
    : dialog_(dialog), kind_(std::move(kind)), id_(controlId),
      resource_(dialog.Resource() ? dialog.Resource()->Find(kind_, controlId) : nullptr) {
    dialog_.controls_.push_back(this);
}

Control::~Control() {
    auto& list = dialog_.controls_;
    // Erase-remove drops this control from the dialog's list, so Find and the radio loop never
    // reach a destroyed control.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Radio buttons exclude each other within their group box (all of them,
// where the dialog has no resource to say which box they sit in).
void RadioButton::SetChecked(bool on) {
    // Without a resource, every radio button counts as group 0.
    const uint16_t group = Resource() ? Resource()->group : 0;
    if (on)
        for (Control* c : Dialog().Controls())
            if (c != this && c->Kind() == "radio" && (c->Resource() ? c->Resource()->group : 0) == group)
                static_cast<RadioButton*>(c)->checked_ = false;
    checked_ = on;
}

void PushButton::Click() {
    if (handler_) handler_();
    else DefaultAction();
}

void OkButton::DefaultAction() { Dialog().Close(1); }
void CancelButton::DefaultAction() { Dialog().Close(0); }
void HelpButton::DefaultAction() {
    if (DialogBackend* b = ModalDialog::Backend()) b->ShowHelp(Dialog());
}

ModalDialog::ModalDialog(Window* parent, ResourceId resource)
    : parent_(parent), resource_(resource.module ? resource.module->Dialog(resource.id) : nullptr) {}

ModalDialog::~ModalDialog() = default;

uint16_t ModalDialog::Run() {
    // The failure reason is reset on every run, so LastRunFailure describes only the latest one.
    g_lastFailure = DialogFailure::None;
    // A dialog without its resource has nothing to show.
    if (!resource_) {
        g_lastFailure = DialogFailure::MissingResource;
        return 0;
    }
    if (!g_backend) {
        g_lastFailure = DialogFailure::NoBackend;
        return 0;
    }
    // result_ is reset, so a backend that returns without Close yields 0, the same as Cancel; OK
    // closes with 1.
    result_ = 0;
    open_ = true;
    g_backend->Show(*this);
    open_ = false;
    return result_;
}

void ModalDialog::Close(uint16_t result) {
    result_ = result;
    open_ = false;
}

Control* ModalDialog::Find(const std::string& kind, uint16_t controlId) const {
    for (Control* c : controls_)
        if (c->Kind() == kind && c->Id() == controlId) return c;
    return nullptr;
}

void ModalDialog::SetBackend(DialogBackend* backend) { g_backend = backend; }
DialogBackend* ModalDialog::Backend() { return g_backend; }
DialogFailure ModalDialog::LastRunFailure() { return g_lastFailure; }
