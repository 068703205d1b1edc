/*
 * Declares the server's log category and shortens machine identifiers to their first six
 * characters plus an ellipsis.
 */
#include "ServerLog.h"

Q_LOGGING_CATEGORY(lcServer, "plumex.server")

QString shortMachine(const QString &machine)
{
    constexpr qsizetype kShown = 6;
    // An identifier of six characters or fewer is shown only as the ellipsis, so none of it is
    // logged.
    if (machine.size() <= kShown)
        return QStringLiteral("…");
    return machine.left(kShown) + QStringLiteral("…");
}
