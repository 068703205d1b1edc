/*
 * Returns PLUMEX_SOURCE_DIR when it is set and non-empty, else the current directory.
 */
#include "TestPaths.h"

#include <QDir>

QString plumexSourceDir()
{
    const QByteArray fromEnv = qgetenv("PLUMEX_SOURCE_DIR");
    return fromEnv.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(fromEnv);
}
