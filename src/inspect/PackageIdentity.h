#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What is read from a package: which kind it is, the app's identity and its icon. Values are as
// the package holds them; an absent key is an absent value, never an error. An iOS value that is
// not a string (a number, a list...) is given in its printed form (InfoPlist::describe).
struct PackageIdentity
{
    enum class Kind
    {
        Ios,
        Android,
    };

    Kind kind = Kind::Ios;
    // iOS: CFBundleDisplayName, else CFBundleName. Android: the label.
    std::optional<QString> displayName;
    std::optional<QString> bundleName;   // iOS: CFBundleName
    std::optional<QString> bundleId;     // iOS: CFBundleIdentifier; Android: the package name
    std::optional<QString> shortVersion; // iOS: CFBundleShortVersionString; Android: versionName
    std::optional<QString> build;        // iOS: CFBundleVersion; Android: versionCode
    std::optional<QString> minimumOs;    // iOS: MinimumOSVersion; Android: minSdk
    // The icon file's bytes as stored in the package (iOS: possibly Apple's crushed PNG;
    // Android: a PNG, or one composited from an adaptive icon's layers). None: no icon found.
    std::optional<QByteArray> iconBytes;
    QString iconPath; // the icon's member name inside the archive ("Payload/X.app/…"); empty: none
    // The summary lines of an iOS package ("Bundle display name: …\n" and five more).
    QString summary;
    // Android only: the label resolved for zh-CN, then the default locale.
    std::optional<QString> label;
    // Things worth telling that did not stop the read (an unreadable Android manifest, say).
    QStringList warnings;
};
