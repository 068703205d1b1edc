#pragma once

// Where the diagnostic messages of the app and the CLI go (qDebug, qInfo, qWarning … of every
// category, Qt's and libraries' included).
//
// Without --verbose standard error carries only the program's own warnings and errors (the
// plumex.* categories); Qt's and the libraries' messages (QStandardPaths, libpng, network
// internals) and every debug and info line are dropped. With --verbose every message is written
// to standard error, once, with its category. QT_LOGGING_RULES still narrows what is shown.
namespace DiagnosticLog {

void install(bool verbose);

} // namespace DiagnosticLog
