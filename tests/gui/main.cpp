#include "TestGui.h"
#include "app/AppResources.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

int main(int argc, char **argv)
{
    // Before anything creates QSettings or asks for a standard folder: HOME, the configuration
    // and the Documents folders all lie in a folder of this run only.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toLocal8Bit());
    qunsetenv("PLUMEX_SETTINGS");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);

    QApplication::setOrganizationName(QStringLiteral("Plumex"));
    QApplication::setApplicationName(QStringLiteral("plumex"));
    QApplication app(argc, argv);
    configureApplication(app);
    TestGui test;
    return QTest::qExec(&test, argc, argv);
}
