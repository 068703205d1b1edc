#include "workflow/StampLedger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace StampLedger {

namespace {

// A run that cannot get its turn within this time goes on without the ledger.
constexpr int kLockWaitMs = 2000;
// A last stamp further ahead of the clock than this was not taken by a run (a damaged ledger, a
// clock set back): it is ignored.
constexpr qint64 kMostAheadSeconds = 24 * 3600;

} // namespace

QString defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/plumex/last-stamp");
}

qint64 take(const QString &path, qint64 earliest)
{
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return earliest;
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockWaitMs))
        return earliest;
    qint64 stamp = earliest;
    QFile ledger(path);
    if (ledger.open(QIODevice::ReadOnly)) {
        bool number = false;
        const qint64 last = ledger.read(32).trimmed().toLongLong(&number);
        if (number && last >= stamp && last - earliest <= kMostAheadSeconds)
            stamp = last + 1;
        ledger.close();
    }
    QSaveFile next(path);
    if (next.open(QIODevice::WriteOnly)) {
        next.write(QByteArray::number(stamp) + '\n');
        next.commit();
    }
    return stamp;
}

} // namespace StampLedger
