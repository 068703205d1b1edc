#pragma once

#include <QString>

#include <optional>

// The three choices the main window remembers between runs, in the user's settings (native
// format, organisation "Plumex", application "plumex"). Every write is flushed to disk at once.
class RememberedChoices
{
public:
    static const QString regionKey;         // "hostChangeUserDefault": region name
    static const QString templateKey;       // "htmlChangeUserDefault": template display name
    static const QString cleanUpKey;        // "isDeleteCheckUserDefault": clean-up box, 1 or 0
    static const QString androidDetailsKey; // "androidDetailsUserDefault": publish APK details

    // The remembered region name / template display name, none when nothing is stored.
    static std::optional<QString> region();
    static void setRegion(const QString &name);
    static std::optional<QString> templateName();
    static void setTemplateName(const QString &displayName);
    // Whether the clean-up box is ticked (stored as 1, else 0); not when nothing is stored.
    static bool cleanUpTicked();
    static void setCleanUpTicked(bool ticked);
    // Whether Android packages are published with their own label, version and icon; off when
    // nothing is stored.
    static bool androidDetails();
    static void setAndroidDetails(bool on);
};
