#include "app/DefaultButton.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace {

class DefaultButtonKeys : public QObject
{
public:
    DefaultButtonKeys(QWidget *window, QPushButton *button, std::function<bool()> ready)
        : QObject(window)
        , m_button(button)
        , m_ready(std::move(ready))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (!enter || modifiers != Qt::NoModifier || !m_button || !m_button->isVisible() ||
            !m_button->isEnabled() || (m_ready && !m_ready()))
            return QObject::eventFilter(watched, event);
        m_button->click();
        return true;
    }

private:
    QPointer<QPushButton> m_button;
    std::function<bool()> m_ready;
};

} // namespace

void installDefaultButton(QWidget *window, QPushButton *button, std::function<bool()> ready)
{
    button->setDefault(true);
    new DefaultButtonKeys(window, button, std::move(ready));
}
