#include "app/ModalAlert.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

void ModalAlert::prepare(QMessageBox &box, QMessageBox::Icon icon, const QString &title,
                         const QString &message)
{
    box.setWindowTitle(QStringLiteral("Plumex"));
    if (icon == QMessageBox::Information)
        box.setIconPixmap(
            QApplication::windowIcon().pixmap(QSize(56, 56), box.devicePixelRatioF()));
    else
        box.setIcon(icon);
    box.setTextFormat(Qt::PlainText);
    box.setText(title);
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
