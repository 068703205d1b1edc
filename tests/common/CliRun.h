#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// One finished run of plumex-cli as the CLI tests see it: its exit status and its two streams.
struct CliRun
{
    int exitCode = -1; // -1: it crashed or did not end
    QString out;
    QString err;

    QStringList outLines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
    // Every line of standard output as a JSON object; an empty list when one is not.
    QList<QJsonObject> events() const
    {
        QList<QJsonObject> events;
        for (const QString &line : outLines()) {
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
            if (error.error != QJsonParseError::NoError || !document.isObject())
                return {};
            events.append(document.object());
        }
        return events;
    }
    QList<QJsonObject> eventsNamed(const QString &name) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &event : events()) {
            if (event.value(QStringLiteral("event")).toString() == name)
                found.append(event);
        }
        return found;
    }
};

// plumex-cli as the CLI tests run it (env PLUMEX_CLI_BINARY, else the one this build made): as a
// user whose home
// is `home` (configuration, cache, data and state folders under it), with no display, no
// settings found by accident and a UTF-8 locale.
QString cliBinary();
QProcessEnvironment cliEnvironment(const QString &home);
// Started in workingFolder with the environment; the caller owns the process.
QProcess *startCli(const QStringList &arguments, const QProcessEnvironment &environment,
                   const QString &workingFolder, QObject *parent = nullptr);
// Run to its end (input on its standard input; killed after a generous ceiling).
CliRun runCli(const QStringList &arguments, const QProcessEnvironment &environment,
              const QString &workingFolder, const QByteArray &input = {});
