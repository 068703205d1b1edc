/*
 * Points HOME and the XDG configuration, cache and Documents variables into a temporary folder,
 * clears PLUMEX_SETTINGS and puts QStandardPaths into test mode.
 */
#include "IsolatedHome.h"

#include <QStandardPaths>

IsolatedHome::IsolatedHome()
{
    // When the temporary folder could not be made, the environment is left as it was.
    if (!m_home.isValid())
        return;
    const QString home = m_home.path();
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toLocal8Bit());
    qputenv("XDG_DOCUMENTS_DIR", (home + QStringLiteral("/Documents")).toLocal8Bit());
    qunsetenv("PLUMEX_SETTINGS");
    QStandardPaths::setTestModeEnabled(true);
}
