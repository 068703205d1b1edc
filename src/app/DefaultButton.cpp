/*
 * Makes Enter and Return click a window's default button through a filter object parented to that
 * window, so the filter lives and dies with it. installDefaultButton marks the button default and
 * creates the filter. The filter listens on the window or on the whole application, depending on
 * the rule. On each key press it checks the key, the modifiers and the button's state, then clicks
 * the button and swallows the press.
 */
#include "app/DefaultButton.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace {

class DefaultButtonKeys : public QObject
{
public:
    DefaultButtonKeys(QWidget *window, QPushButton *button, std::function<bool()> ready,
                      EnterGoes rule)
        : QObject(window)
        , m_window(window)
        , m_button(button)
        , m_ready(std::move(ready))
        , m_rule(rule)
    {
        // The window sees what its focused control left; the application sees every key press
        // before the focused control does.
        if (rule == EnterGoes::ToFocusedButtonFirst)
            window->installEventFilter(this);
        else
            qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        // With the application-wide filter every key press in the program passes here, so only
        // presses aimed at a widget of this window count, and none while any modal dialog is open.
        if (m_rule == EnterGoes::ToDefaultButton) {
            const auto *target = qobject_cast<QWidget *>(watched);
            if (!target || target->window() != m_window || QApplication::activeModalWidget())
                return QObject::eventFilter(watched, event);
        }
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Keypad Enter carries KeypadModifier, which is masked off so it counts as plain Enter;
        // Shift+Enter or Ctrl+Enter still fail the check below.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        // A press that fails any check goes on unchanged, so the focused control still gets it.
        if (!enter || modifiers != Qt::NoModifier || !m_button || !m_button->isVisible() ||
            !m_button->isEnabled() || (m_ready && !m_ready()))
            return QObject::eventFilter(watched, event);
        m_button->click();
        // Consuming the press keeps the focused control from acting on the same Enter.
        return true;
    }

private:
    QWidget *m_window;
    // Turns null if the button is deleted before the window, which the null check above relies on.
    QPointer<QPushButton> m_button;
    std::function<bool()> m_ready;
    EnterGoes m_rule;
};

} // namespace

void installDefaultButton(QWidget *window, QPushButton *button, std::function<bool()> ready,
                          EnterGoes rule)
{
    button->setDefault(true);
    new DefaultButtonKeys(window, button, std::move(ready), rule);
}
