/*
 * Removes the page-set folders left directly inside a destination folder and names the user's
 * Documents folder as the default destination. Every entry is listed, hidden and system ones
 * included; only folders whose names PageSetContract accepts are deleted, a link being removed as
 * a link, and only successful removals are counted.
 */
#include "workflow/PageSetFolders.h"

#include "protocol/PageSetContract.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcPageSets, "plumex.workflow.pagesets")

int sweepPageSetFolders(const QString &destination)
{
    // An empty path would make QDir stand for the working directory, so an empty destination
    // sweeps nothing.
    if (destination.isEmpty())
        return 0;
    const QDir folder(destination);
    int removed = 0;
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        qCInfo(lcPageSets).noquote() << QStringLiteral("apath: %1").arg(name);
        const QFileInfo entry(folder.filePath(name));
        if (!entry.isDir() || !PageSetContract::isPageSetFolderName(name))
            continue;
        // A link to a folder goes as a link: what it points at lies outside the destination.
        const bool gone = entry.isSymLink() ? QFile::remove(entry.filePath())
                                            : QDir(entry.filePath()).removeRecursively();
        removed += gone ? 1 : 0;
    }
    return removed;
}

QString defaultPageSetDestination()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
