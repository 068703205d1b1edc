/*
 * Shows a two-button information box, runs the callback of the button pressed, and turns escaped
 * newlines in the text into line breaks.
 */
#include "app/TSVAlert.h"

#include "app/ModalAlert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

void TSVAlert::alertCustomViewWithTitle(const QString &title, const QString &content,
                                        const QString &buttonOne, const Action &actionOne,
                                        const QString &buttonTwo, const Action &actionTwo,
                                        QWidget *parent)
{
    // Without a given parent, the active window becomes the box's parent.
    QMessageBox box(parent ? parent : QApplication::activeWindow());
    ModalAlert::prepare(box, QMessageBox::Information, title, informativeText(content));
    QPushButton *first = box.addButton(buttonOne, QMessageBox::AcceptRole);
    QPushButton *second = box.addButton(buttonTwo, QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.setEscapeButton(second);
    box.exec();
    // Escape picks the second button through setEscapeButton; if neither button was clicked, no
    // callback runs.
    if (box.clickedButton() == first) {
        if (actionOne)
            actionOne();
    } else if (box.clickedButton() == second) {
        if (actionTwo)
            actionTwo();
    }
}

QString TSVAlert::informativeText(const QString &content)
{
    // Replaces every occurrence, so a text with none comes back unchanged.
    QString text = content;
    // The two characters "\\" "n" of the service's text mean a new line.
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    return text;
}
