#include "workflow/DiagnosticLog.h"

#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace DiagnosticLog {

namespace {

std::atomic<bool> g_verbose{false};
std::atomic<bool> g_userPattern{false}; // QT_MESSAGE_PATTERN was set when the log was installed

bool isOwnCategory(const char *category)
{
    return category &&
           (std::strcmp(category, "plumex") == 0 || std::strncmp(category, "plumex.", 7) == 0);
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "message";
}

bool shown(QtMsgType type, const char *category, bool verbose)
{
    if (verbose || type == QtFatalMsg)
        return true;
    return (type == QtWarningMsg || type == QtCriticalMsg) && isOwnCategory(category);
}

// One write(2) for the whole line (repeated only for what a full pipe did not take), under a
// lock, so that lines of several threads never interleave.
void writeWhole(const QByteArray &line)
{
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const char *data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere to report it
        }
        data += written;
        left -= written;
    }
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool verbose = g_verbose.load(std::memory_order_relaxed);
    if (!shown(type, context.category, verbose))
        return;
    if (g_userPattern.load(std::memory_order_relaxed)) {
        writeWhole(qFormatLogMessage(type, context, message).toUtf8() + '\n');
        return;
    }
    if (const std::optional<QByteArray> line = lineFor(type, context.category, message, verbose))
        writeWhole(*line);
}

} // namespace

std::optional<QByteArray> lineFor(QtMsgType type, const char *category, const QString &message,
                                  bool verbose)
{
    if (!shown(type, category, verbose))
        return std::nullopt;
    QByteArray line = category ? QByteArray(category) : QByteArrayLiteral("default");
    line += ": ";
    line += levelName(type);
    line += ": ";
    line += message.toUtf8();
    line += '\n';
    return line;
}

void install(bool verbose)
{
    g_verbose.store(verbose, std::memory_order_relaxed);
    g_userPattern.store(qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"), std::memory_order_relaxed);
    // Without --verbose debug and info lines are not even made. QT_LOGGING_RULES is applied
    // after these rules, so it still narrows what is shown.
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("plumex.*=true")
                                             : QStringLiteral("*.debug=false\n*.info=false"));
    qInstallMessageHandler(handleMessage);
}

} // namespace DiagnosticLog
