#pragma once

#include "inspect/PackageIdentity.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What an Android package says about itself, read from its binary AndroidManifest.xml and its
// resources.arsc without any tool of Android's. Everything is optional: a hostile or broken
// package gives what could be read and warnings, never a crash. Texts are one line: control
// characters are removed and each is cut to 1000 characters.
//
// The label takes the value for zh-CN, else zh without region, else the default locale (values
// with other qualifiers, night mode say, only when none of those exists). The icon prefers an
// adaptive icon (anydpi) whose layers are PNGs or a colour, composited and cropped to the
// central 72 of its 108 dp; else the densest PNG (a JPEG or WebP this Qt reads becomes PNG).
struct AndroidDetails
{
    std::optional<QString> packageName;
    std::optional<QString> versionName;
    std::optional<QString> versionCode; // decimal text
    std::optional<QString> minSdk;      // decimal text
    std::optional<QString> label;       // resolved for zh-CN, then the default locale
    // The icon as PNG bytes: the densest PNG of the icon resource, or an adaptive icon's PNG
    // layers composited, or its PNG fallback. None when only vectors exist (the default icon is
    // then drawn by the page set builder).
    std::optional<QByteArray> iconPng;
    QString iconPath; // member name of the icon (of its foreground layer when composited)
    std::optional<bool> debuggable; // <application android:debuggable>; none: not given
};

struct AndroidRead
{
    // None when the manifest could not be read at all (not a zip, no manifest, broken chunks).
    std::optional<AndroidDetails> details;
    // Why something could not be read (one line each, English, for logs and the CLI).
    QStringList warnings;
    // How the package is signed: v1 signature files and the APK signing block's v2/v3 entries.
    // None when the zip's central directory could not be read.
    std::optional<PackageIdentity::AndroidSigning> signing;
};

namespace ApkReader {

// Reads the package at path. Never throws, never reads past a member's bounds; sizes and counts
// are capped, so a hostile package costs bounded time and memory.
AndroidRead read(const QString &path);

// The same read for a package held in memory.
AndroidRead readData(const QByteArray &bytes);

} // namespace ApkReader
