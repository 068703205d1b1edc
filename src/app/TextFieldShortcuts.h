#pragma once

#include <QObject>

class QKeyEvent;
class QLineEdit;

// The editing shortcuts of every text field: Command (Control on Linux and Windows) with x, c,
// v or a cuts, copies, pastes or selects all. Only that exact modifier counts: with Shift,
// Alt or Meta as well, the key goes to the field's own handling. Installed once on the
// application.
class TextFieldShortcuts : public QObject
{
    Q_OBJECT

public:
    explicit TextFieldShortcuts(QObject *parent = nullptr);

    // Whether the key is one of the four shortcuts with exactly the Command modifier.
    static bool isEditingShortcut(const QKeyEvent &event);
    // Sends the matching action to the field; false when the field cannot take it (cut or
    // paste on a read-only field).
    static bool performKeyEquivalent(QLineEdit *field, const QKeyEvent &event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
