#pragma once

#include "inspect/ProvisioningProfile.h"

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

    // iOS only: the main app's embedded.mobileprovision.
    enum class ProfileState
    {
        NotRead,    // an Android package, or a read that did not look for it
        Missing,    // the app carries no embedded.mobileprovision
        Unreadable, // it is there, but no profile could be read from it (profileProblem says why)
        Read,       // profile holds it
    };
    ProfileState profileState = ProfileState::NotRead;
    std::optional<ProvisioningProfile> profile; // set exactly when profileState is Read
    QString profileProblem;                     // one English line when Unreadable

    // Android only, read from the zip itself and the manifest.
    struct AndroidSigning
    {
        QStringList signatureFiles; // META-INF/*.RSA, *.DSA, *.EC members (v1 signing)
        bool v2Block = false;       // an APK signing block with a v2 signature
        bool v3Block = false;       // … with a v3 (or v3.1) signature
        bool isSigned() const { return !signatureFiles.isEmpty() || v2Block || v3Block; }
    };
    std::optional<AndroidSigning> signing; // none: the zip could not be read that far
    std::optional<bool> debuggable;        // android:debuggable of <application>; none: absent
};
