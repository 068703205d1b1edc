#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What one plumex-cli command line asks for, read without touching anything else.
struct Invocation
{
    enum class Command
    {
        Help,
        Version,
        Publish,
        Inspect,
        Check,
        ConfigShow,
        ConfigSet,
        MachineId,
    };
    enum class SecretSource
    {
        Argument,   // --secret-key SK (visible in the process list and shell history)
        StandardIn, // --secret-key -
        File,       // --secret-key-file F
    };

    Command command = Command::Help;
    QString helpTopic; // the command whose help was asked for; empty: the overview

    // Global options.
    QString settingsFile; // empty: the search path
    bool verbose = false;

    bool json = false;
    // publish
    std::optional<QString> region;     // a region name as the region table spells it
    std::optional<int> templateNumber; // 1 to 4
    // --android-details / --no-android-details; none: the desktop app's remembered choice
    std::optional<bool> androidDetails;
    // --retries N: how often a package whose upload failed in transport is published again
    // before it is reported failed (0: never).
    int retries = 0;
    // publish: the packages; inspect: the one package; check: the packages
    QStringList files;

    // publish and check: the pre-flight check's floors for this run (--ios-floor VERSION,
    // --android-floor N); none: the deployment settings' floors, else the check's defaults.
    std::optional<QString> iosFloor;
    std::optional<int> androidFloor;
    // publish --strict: a package with an error finding is not published.
    bool strict = false;

    // config set
    QString accessKey;
    SecretSource secretSource = SecretSource::Argument;
    QString secretKey;     // SecretSource::Argument
    QString secretKeyFile; // SecretSource::File
    QString bucket;
    QString baseUrl;
    QString httpsUrl; // empty: none
};

struct ParsedCommandLine
{
    std::optional<Invocation> invocation;
    QString error; // a usage error, for exit status 2

    explicit operator bool() const { return invocation.has_value(); }
};

// Reads the arguments that follow the program name.
ParsedCommandLine parseCommandLine(const QStringList &arguments);

// The help text: the overview, or one command's ("publish", "inspect", "check", "config",
// "machine-id").
QString usageText(const QString &topic = {});

// The region name for a region given on the command line: its own name (华东, 华北, 华南, 北美)
// or the storage service's region id (z0, z1, z2, na0); none for anything else.
std::optional<QString> regionNamed(const QString &text);
