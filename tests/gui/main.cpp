#include "IsolatedHome.h"
#include "LaunchTests.h"
#include "TestGui.h"
#include "app/AppResources.h"

#include <QApplication>
#include <QTest>

int main(int argc, char **argv)
{
    // Before anything creates QSettings or asks for a standard folder.
    const IsolatedHome home;
    if (!home.isValid())
        return 1;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication::setOrganizationName(QStringLiteral("Plumex"));
    QApplication::setApplicationName(QStringLiteral("plumex"));
    QApplication app(argc, argv);
    configureApplication(app);
    int failed = 0;
    {
        // Its alert watcher stops before the launch tests, which answer their own alerts.
        TestGui test;
        failed += QTest::qExec(&test, argc, argv);
    }
    LaunchTests launch;
    failed += QTest::qExec(&launch, argc, argv);
    return failed;
}
