#pragma once

#include <functional>

class QPushButton;
class QWidget;

// Enter and Return give a main window the default button that dialogs have: a key press that no
// focused control took (a line edit, a check box, nothing focused) clicks `button`, when it is
// visible, enabled and `ready` (when given) says so. A focused push button takes Enter itself,
// so every push button of the window should be auto-default.
void installDefaultButton(QWidget *window, QPushButton *button,
                          std::function<bool()> ready = nullptr);
