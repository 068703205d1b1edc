#include "IsolatedHome.h"
#include "TestPreflight.h"

#include <QGuiApplication>
#include <QTest>

int main(int argc, char **argv)
{
    // Before anything creates QSettings or asks for a standard folder.
    const IsolatedHome home;
    if (!home.isValid())
        return 1;

    QGuiApplication app(argc, argv);
    TestPreflight test;
    return QTest::qExec(&test, argc, argv);
}
