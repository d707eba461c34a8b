// Modal dialogs built from a resource module's dialog resource.
//
// A dialog is constructed, its controls are constructed with it as parent
// (each found in the dialog resource by kind and id), EndResourceLoad marks
// the set complete, Run shows it through the current back end and returns
// the result passed to Close. Without a back end, or when the dialog
// resource cannot be found, Run returns 0 at once and LastRunFailure says why.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/resource.h"

// The host window that owns a dialog; opaque to the filters.
class Window {};

// A resource id within a module (the module may be null: then the id names
// nothing).
struct ResourceId {
    uint16_t id;
    const ResourceModule* module;
};

class ModalDialog;

class Control {
public:
    virtual ~Control();
    const std::string& Kind() const { return kind_; }
    uint16_t Id() const { return id_; }
    // From the resource; empty when the control is not in it.
    const ControlResource* Resource() const { return resource_; }
    ModalDialog& Dialog() const { return dialog_; }

protected:
    Control(ModalDialog& dialog, std::string kind, uint16_t id);

private:
    ModalDialog& dialog_;
    std::string kind_;
    uint16_t id_;
    const ControlResource* resource_;
};

class CheckBox : public Control {
public:
    CheckBox(ModalDialog& dialog, uint16_t id) : Control(dialog, "checkbox", id) {}
    void SetChecked(bool on) { checked_ = on; }
    bool IsChecked() const { return checked_; }

private:
    bool checked_ = false;
};

class RadioButton : public Control {
public:
    RadioButton(ModalDialog& dialog, uint16_t id) : Control(dialog, "radio", id) {}
    // Checking one clears the other radio buttons of the dialog.
    void SetChecked(bool on);
    bool IsChecked() const { return checked_; }

private:
    bool checked_ = false;
};

class GroupBox : public Control {
public:
    GroupBox(ModalDialog& dialog, uint16_t id) : Control(dialog, "group", id) {}
};

class PushButton : public Control {
public:
    // Runs the click handler when one is set, else the default action.
    virtual void Click();
    // The handler replaces the default action; its result goes to the host.
    void SetClickHandler(std::function<long()> handler) { handler_ = std::move(handler); }

protected:
    PushButton(ModalDialog& dialog, std::string kind, uint16_t id) : Control(dialog, std::move(kind), id) {}
    virtual void DefaultAction() = 0;

private:
    std::function<long()> handler_;
};

class OkButton : public PushButton {
public:
    OkButton(ModalDialog& dialog, uint16_t id) : PushButton(dialog, "ok", id) {}

protected:
    void DefaultAction() override;  // Close(1)
};

class CancelButton : public PushButton {
public:
    CancelButton(ModalDialog& dialog, uint16_t id) : PushButton(dialog, "cancel", id) {}

protected:
    void DefaultAction() override;  // Close(0)
};

class HelpButton : public PushButton {
public:
    HelpButton(ModalDialog& dialog, uint16_t id) : PushButton(dialog, "help", id) {}

protected:
    void DefaultAction() override;  // the back end shows the help text
};

// Shows dialogs. The host installs one; tests install a scripted one.
class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    // Runs until the dialog is closed; the dialog's controls are live.
    virtual void Show(ModalDialog& dialog) = 0;
    virtual void ShowHelp(ModalDialog& dialog) = 0;
};

enum class DialogFailure { None, NoBackend, MissingResource };

class ModalDialog {
public:
    ModalDialog(Window* parent, ResourceId resource);
    virtual ~ModalDialog();
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    void EndResourceLoad() { loaded_ = true; }
    // The result given to Close; 0 when the dialog cannot be shown.
    uint16_t Run();
    void Close(uint16_t result);

    const DialogResource* Resource() const { return resource_; }
    const std::vector<Control*>& Controls() const { return controls_; }
    Control* Find(const std::string& kind, uint16_t id) const;
    bool IsOpen() const { return open_; }
    Window* Parent() const { return parent_; }

    static void SetBackend(DialogBackend* backend);
    static DialogBackend* Backend();
    static DialogFailure LastRunFailure();

private:
    friend class Control;
    Window* parent_;
    const DialogResource* resource_;
    std::vector<Control*> controls_;
    bool loaded_ = false;
    bool open_ = false;
    uint16_t result_ = 0;
};
