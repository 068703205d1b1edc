#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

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

    using Action = std::function<void()>;
    // A question with two buttons, the first the default one: the title as its message, the
    // content (see withLineBreaks) as its informative text. Returns once the user has answered,
    // after running the chosen button's action (an empty action is skipped).
    static void ask(QWidget *parent, const QString &title, const QString &content,
                    const QString &yes, const Action &onYes, const QString &no, const Action &onNo);
    // The content as shown: every backslash followed by "n" (as the service sends release notes)
    // becomes a line break.
    static QString withLineBreaks(const QString &content);
};
