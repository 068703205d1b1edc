#pragma once

#include <QMessageBox>
#include <QString>

// The look every modal alert of the program shares: the title as the bold message, the message
// as plain informative text (texts from packages or the service are never read as markup), the
// program's name in the title bar. An information alert shows the program's icon, as the
// platform's alerts do.
class ModalAlert
{
public:
    static void prepare(QMessageBox &box, QMessageBox::Icon icon, const QString &title,
                        const QString &message);
    // A modal alert with one button; returns once it is answered.
    static void show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                     const QString &message, const QString &button);
};
