#pragma once

#include "TrafficControl.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct DevBucketAccount
{
    QString accessKey;
    QByteArray secretKey;
};

struct DevBucketBucket
{
    QString name;
    QString owner; // access key of the account it belongs to
};

// Everything the server is started with: from a JSON settings file, then the command line.
struct DevBucketConfig
{
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 9100;
    QString dataDir;
    QList<DevBucketAccount> accounts;
    QList<DevBucketBucket> buckets;
    bool adminEnabled = false;
    bool checkRequestDate = true;
    bool logRequests = false;
    Shaping shaping;
    QList<FaultRule> faults;
    // How long a v1 block context or a v2 upload lives after it was last given out.
    qint64 contextLifetimeSeconds = 7 * 24 * 3600;

    std::optional<QByteArray> secretKeyOf(const QString &accessKey) const;
    std::optional<QString> ownerOf(const QString &bucket) const;
    QStringList bucketNames() const;
};

// A configuration, or what to print and the exit status (0 for --help and --version).
struct ConfigOutcome
{
    std::optional<DevBucketConfig> config;
    QString message;
    int exitCode = 0;
};

// Reads the arguments (program name first) and the settings file --config names.
ConfigOutcome configFromArguments(const QStringList &arguments);
