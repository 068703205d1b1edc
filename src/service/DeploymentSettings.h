#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct DeploymentLoad;

// What a deployment of Plumex tells the program at run time, from one JSON file: where the Plumex
// service and the install service live, the two envelope keys, and the product's web pages.
// Nothing here is compiled in.
struct DeploymentSettings
{
    QString filePath; // the file these were read from

    QString serviceBaseUrl;   // an operation's address is this followed by its path
    QString servicePublicKey; // PEM, SubjectPublicKeyInfo: seals requests
    QString replyPrivateKey;  // PEM, PKCS#1: opens replies (a secret; never logged)
    QString installServiceBaseUrl;
    QString installSignSuffix;
    QString productSiteUrl;
    QString helpPageUrl;
    // Optional: when set they replace the upload hosts of every region.
    QString uploadHost;
    QString uploadBackupHost;
    // Optional: the pre-flight check warns of a package whose minimum OS (iOS) or minSdk (Android)
    // is above these; empty: the check's own defaults.
    QString iosMinimumOsFloor;
    QString androidMinSdkFloor;

    // The files to try, in order: the explicit path alone when one is given, else the file named
    // by PLUMEX_SETTINGS alone when that is set, else the user's file then the system-wide one.
    static QStringList searchPath(const QString &explicitPath = {});
    // Reads the first file of the search path that exists (an explicit or PLUMEX_SETTINGS file
    // must exist). Failures are values naming the file and the member at fault.
    static DeploymentLoad load(const QString &explicitPath = {});
    static DeploymentLoad loadFile(const QString &path);

    // The user's Plumex configuration folder (~/.config/Plumex/plumex on Linux): the same for the
    // app and the CLI, whatever names the running program gave itself.
    static QString userConfigFolder();
    // The places of the search path, each on its own: the environment variable that names a
    // file, the user's file and the system-wide file.
    static QString environmentVariable();
    static QString userFile();
    static QString systemFile();
};

// The settings, or none and a message that names the file and, where one is at fault, the member.
// Beside the message, what went wrong as values, for a front end that words it in its own terms.
struct DeploymentLoad
{
    enum class Failure
    {
        None,
        NoFile,     // no file where it was looked for (a named file, or any of the default places)
        Unreadable, // the file is there but cannot be read
        NotJson,
        NotObject,
        BadMember // member and memberFault say which and how
    };
    enum class MemberFault
    {
        None,
        Missing,
        Empty,
        NotText,
        NotWebAddress,
        NotPublicKey,
        NotPrivateKey,
        NotVersion
    };

    std::optional<DeploymentSettings> settings;
    QString error;
    Failure failure = Failure::None;
    QString path;         // the file at fault; empty when no file was found at all
    QStringList searched; // the files looked for, in order
    QString member;
    MemberFault memberFault = MemberFault::None;
    QString detail; // the system's or the JSON reader's own words, where they add something

    explicit operator bool() const { return settings.has_value(); }
};
