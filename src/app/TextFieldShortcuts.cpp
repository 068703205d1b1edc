/*
 * An event filter that gives Control with X, C, V or A to a focused line edit ahead of window
 * shortcuts. The ShortcutOverride for such a key is accepted, and the key press that follows is
 * turned into the matching QLineEdit action.
 */
#include "app/TextFieldShortcuts.h"

#include <QKeyEvent>
#include <QLineEdit>

TextFieldShortcuts::TextFieldShortcuts(QObject *parent)
    : QObject(parent)
{
}

bool TextFieldShortcuts::isEditingShortcut(const QKeyEvent &event)
{
    // The keypad flag tells where the key is, not a modifier the user holds.
    const Qt::KeyboardModifiers held = event.modifiers() & ~Qt::KeypadModifier;
    // Control+Shift+C gives Control|Shift here and is not a match.
    if (held != Qt::ControlModifier)
        return false;
    switch (event.key()) {
    case Qt::Key_X:
    case Qt::Key_C:
    case Qt::Key_V:
    case Qt::Key_A:
        return true;
    default:
        return false;
    }
}

bool TextFieldShortcuts::performKeyEquivalent(QLineEdit *field, const QKeyEvent &event)
{
    switch (event.key()) {
    case Qt::Key_X:
        // Returning false lets the press on a read-only field go on to the field's own handling;
        // copy and select-all work either way.
        if (field->isReadOnly())
            return false;
        field->cut();
        return true;
    case Qt::Key_C:
        field->copy();
        return true;
    case Qt::Key_V:
        if (field->isReadOnly())
            return false;
        field->paste();
        return true;
    case Qt::Key_A:
        field->selectAll();
        return true;
    default:
        return false;
    }
}

bool TextFieldShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    auto *field = qobject_cast<QLineEdit *>(watched);
    auto *key = static_cast<QKeyEvent *>(event);
    // Objects other than line edits, and any other key, pass through untouched.
    if (!field || !isEditingShortcut(*key))
        return QObject::eventFilter(watched, event);
    if (type == QEvent::ShortcutOverride) {
        // The field gets the key before any window shortcut does.
        event->accept();
        return true;
    }
    // False for cut or paste on a read-only field lets the press reach the field itself.
    return performKeyEquivalent(field, *key);
}
