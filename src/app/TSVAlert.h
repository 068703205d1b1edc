#pragma once

#include <QString>

#include <functional>

class QWidget;

// The two-button modal alert: the title as its message, the content as its informative text,
// the first button the default one. Returns once the user has answered, after running the
// chosen button's callback (an empty callback is skipped).
class TSVAlert
{
public:
    using Action = std::function<void()>;

    static void alertCustomViewWithTitle(const QString &title, const QString &content,
                                         const QString &buttonOne, const Action &actionOne,
                                         const QString &buttonTwo, const Action &actionTwo,
                                         QWidget *parent = nullptr);

    // The content as shown: every backslash followed by "n" (as the service sends release notes)
    // becomes a line break.
    static QString informativeText(const QString &content);
};
