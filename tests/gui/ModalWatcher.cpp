/*
 * Polls the top-level widgets every 20 ms and answers each visible message box once. It records
 * the box's title, texts and button titles and runs the optional inspect hook. It then presses the
 * button the answer function names, or else "取消" if present, else the first button. Boxes already
 * answered are remembered through QPointer entries.
 */
#include "ModalWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

ModalWatcher::ModalWatcher()
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
    m_timer.start();
}

void ModalWatcher::poll()
{
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        if (box && box->isVisible() && !m_answered.contains(QPointer<QMessageBox>(box)))
            answer(box);
    }
}

void ModalWatcher::answer(QMessageBox *box)
{
    m_answered.append(box);
    if (m_inspect)
        m_inspect(box);
    Seen seen{box->windowTitle(), box->text(), box->informativeText(), {}, {}};
    const QList<QAbstractButton *> buttons = box->buttons();
    for (const QAbstractButton *button : buttons)
        seen.buttons.append(button->text());
    // If the answer function returns an empty string, the default choice is used instead.
    QString choice = m_answer ? m_answer(seen) : QString();
    if (choice.isEmpty())
        choice = seen.buttons.contains(QStringLiteral("取消")) ? QStringLiteral("取消")
                                                               : seen.buttons.value(0);
    seen.pressed = choice;
    m_seen.append(seen);
    for (QAbstractButton *button : buttons) {
        if (button->text() == choice) {
            button->click();
            return;
        }
    }
}
