#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME and the configuration, cache and Documents folders at a folder of this run only,
// and turns on Qt's test paths, so a test never reads or writes the user's own settings and
// files. Create it first thing in main(), before anything creates QSettings or asks for a
// standard folder.
class IsolatedHome
{
public:
    IsolatedHome();

    bool isValid() const { return m_home.isValid(); }
    QString path() const { return m_home.path(); }

private:
    QTemporaryDir m_home;
};
