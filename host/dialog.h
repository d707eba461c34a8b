// Modal dialogs built from a resource module's dialog resource.
#pragma once

class Window;
class ModalDialog;
