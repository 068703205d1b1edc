#pragma once

#include <functional>

class QPushButton;
class QWidget;

// Who takes Enter in a window with a default button.
enum class EnterGoes
{
    // A focused push button takes Enter itself (so every push button of the window should be
    // auto-default); a key press that no focused control took clicks the default button.
    ToFocusedButtonFirst,
    // The default button takes Enter wherever the focus is in the window, whenever it is ready
    // and no dialog is open; when it is not ready, a focused button takes it.
    ToDefaultButton,
};

// Enter and Return give a main window the default button that dialogs have: they click
// `button`, when it is visible, enabled and `ready` (when given) says so.
void installDefaultButton(QWidget *window, QPushButton *button,
                          std::function<bool()> ready = nullptr,
                          EnterGoes rule = EnterGoes::ToFocusedButtonFirst);
