#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// Where the diagnostic messages of the app and the CLI go (qDebug, qInfo, qWarning … of every
// category, Qt's and libraries' included).
//
// Without --verbose standard error carries only the program's own warnings and errors (the
// plumex.* categories); Qt's and the libraries' messages (QStandardPaths, libpng, network
// internals) and every debug and info line are dropped. A fatal message shows whoever sent it:
// the program ends with it. With --verbose every message is written to standard error, once, as
// "category: level: message". QT_LOGGING_RULES still narrows what is shown; QT_MESSAGE_PATTERN,
// when set, formats the lines that are shown.
//
// Each message is written whole, in one write to standard error, whatever thread sent it.
namespace DiagnosticLog {

// Routes every message from now on, for the rest of the process. Call it as early as possible
// (before the application object, which may already warn while it is made); calling it again
// only changes the mode.
void install(bool verbose);

// The line (with its line break) a message becomes on standard error, or none when it is
// dropped: the routing install() puts in place, after the categories' own filters and without
// QT_MESSAGE_PATTERN.
std::optional<QByteArray> lineFor(QtMsgType type, const char *category, const QString &message,
                                  bool verbose);

} // namespace DiagnosticLog
