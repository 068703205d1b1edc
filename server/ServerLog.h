#pragma once

#include <QLoggingCategory>
#include <QString>

// The service's log. Secret keys never go into it, and machine identifiers (the only credential
// a client shows) only shortened.
Q_DECLARE_LOGGING_CATEGORY(lcServer)

// The first characters of a machine identifier, enough to tell log lines apart.
QString shortMachine(const QString &machine);
