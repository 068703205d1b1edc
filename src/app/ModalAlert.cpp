/*
 * Builds the program's modal alerts on a QMessageBox owned by the stack. prepare gives each box
 * the shared look. show adds one button that both Enter and Escape press. ask adds an accept
 * button and a reject button, runs the box's own event loop, and then calls the action of
 * whichever button was clicked. Both show and ask fall back to the active window as parent when
 * none is given.
 */
#include "app/ModalAlert.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

void ModalAlert::prepare(QMessageBox &box, QMessageBox::Icon icon, const QString &title,
                         const QString &message)
{
    box.setWindowTitle(QStringLiteral("Plumex"));
    // Only information alerts swap the standard icon for the application's window icon. It is
    // drawn at 56 pixels and scaled by the box's device pixel ratio, so it stays sharp on
    // high-density screens.
    if (icon == QMessageBox::Information)
        box.setIconPixmap(
            QApplication::windowIcon().pixmap(QSize(56, 56), box.devicePixelRatioF()));
    else
        box.setIcon(icon);
    box.setTextFormat(Qt::PlainText);
    box.setText(title);
    // The bold title depends on finding the label by its internal object name inside QMessageBox.
    // If the lookup finds nothing, the title simply keeps the regular font.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
    }
    box.setInformativeText(message);
    // The informative label guesses its format from the text; it must stay plain.
    if (auto *informative = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

void ModalAlert::show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                      const QString &message, const QString &button)
{
    QMessageBox box(parent ? parent : QApplication::activeWindow());
    prepare(box, icon, title, message);
    QPushButton *only = box.addButton(button, QMessageBox::AcceptRole);
    box.setDefaultButton(only);
    box.setEscapeButton(only);
    box.exec();
}

void ModalAlert::ask(QWidget *parent, const QString &title, const QString &content,
                     const QString &yes, const Action &onYes, const QString &no, const Action &onNo)
{
    QMessageBox box(parent ? parent : QApplication::activeWindow());
    prepare(box, QMessageBox::Information, title, withLineBreaks(content));
    QPushButton *first = box.addButton(yes, QMessageBox::AcceptRole);
    QPushButton *second = box.addButton(no, QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.setEscapeButton(second);
    box.exec();
    // Any other clicked button, or none, yields an empty Action, which the check below skips.
    const Action &chosen = box.clickedButton() == first    ? onYes
                           : box.clickedButton() == second ? onNo
                                                           : Action();
    if (chosen)
        chosen();
}

QString ModalAlert::withLineBreaks(const QString &content)
{
    QString text = content;
    // The two characters "\\" "n" of the service's text mean a new line.
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    return text;
}
