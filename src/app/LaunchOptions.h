#pragma once

#include <QString>
#include <QStringList>

// The desktop app's command line: plumex [--settings FILE] [--verbose] [FILE...]. Files are made
// absolute against the launch's working folder (a file: address is taken as its local path), so
// they mean the same to a running Plumex they are handed to.
struct LaunchOptions
{
    QString settingsFile; // absolute; empty when not given
    bool verbose = false;
    QStringList files; // absolute, in the order given
    bool showHelp = false;
    bool showVersion = false;
    QString error; // a bad command line: what is wrong

    // Reads the arguments (the program's name first).
    static LaunchOptions parse(const QStringList &arguments, const QString &workingFolder);
    // Whether --verbose comes before any "--": for the diagnostic log, before Qt reads its own
    // options from the command line.
    static bool asksVerbose(int argc, const char *const *argv);
    // What --help prints.
    static QString helpText();
};
