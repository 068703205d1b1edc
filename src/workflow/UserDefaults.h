#pragma once

#include <QString>

#include <optional>

// The three choices the main window remembers between runs, in the user's settings (native
// format, organisation "Plumex", application "plumex"). Every write is flushed to disk at once.
class UserDefaults
{
public:
    static const QString hostChangeKey;     // "hostChangeUserDefault": region name
    static const QString htmlChangeKey;     // "htmlChangeUserDefault": template display name
    static const QString isDeleteCheckKey;  // "isDeleteCheckUserDefault": clean-up box state
    static const QString androidDetailsKey; // "androidDetailsUserDefault": publish APK details

    // The remembered region name / template display name, none when nothing is stored.
    static std::optional<QString> hostChange();
    static void setHostChange(const QString &name);
    static std::optional<QString> htmlChange();
    static void setHtmlChange(const QString &displayName);
    // The clean-up box state (1 ticked, 0 not); 0 when nothing is stored.
    static int isDeleteCheck();
    static void setIsDeleteCheck(int state);
    // Whether Android packages are published with their own label, version and icon; off when
    // nothing is stored.
    static bool androidDetails();
    static void setAndroidDetails(bool on);
};
