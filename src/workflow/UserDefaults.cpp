/*
 * Keeps the main window's remembered choices in a QSettings store that is opened afresh for every
 * read and write. Text choices come back as none when nothing is stored. The clean-up state falls
 * back to 0 and the Android flag to false. Each write is synced before it returns.
 */
#include "workflow/UserDefaults.h"

#include <QSettings>

const QString UserDefaults::hostChangeKey = QStringLiteral("hostChangeUserDefault");
const QString UserDefaults::htmlChangeKey = QStringLiteral("htmlChangeUserDefault");
const QString UserDefaults::isDeleteCheckKey = QStringLiteral("isDeleteCheckUserDefault");
const QString UserDefaults::androidDetailsKey = QStringLiteral("androidDetailsUserDefault");

namespace {

// The program's own user settings, the same for the app and the CLI whatever names the running
// program gave itself.
QSettings userSettings()
{
    // The organisation and application names are fixed here rather than taken from the running
    // application, so the desktop app and the CLI read and write the same store.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Plumex"),
                     QStringLiteral("plumex"));
}

std::optional<QString> readText(const QString &key)
{
    const QVariant value = userSettings().value(key);
    // A missing key gives an invalid QVariant. Returning none for it keeps "nothing stored" apart
    // from a stored empty text.
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void write(const QString &key, const QVariant &value)
{
    QSettings settings = userSettings();
    settings.setValue(key, value);
    // sync() writes at once, so another process that opens the settings next sees the value.
    settings.sync();
}

} // namespace

std::optional<QString> UserDefaults::hostChange()
{
    return readText(hostChangeKey);
}

void UserDefaults::setHostChange(const QString &name)
{
    write(hostChangeKey, name);
}

std::optional<QString> UserDefaults::htmlChange()
{
    return readText(htmlChangeKey);
}

void UserDefaults::setHtmlChange(const QString &displayName)
{
    write(htmlChangeKey, displayName);
}

int UserDefaults::isDeleteCheck()
{
    return userSettings().value(isDeleteCheckKey, 0).toInt();
}

void UserDefaults::setIsDeleteCheck(int state)
{
    write(isDeleteCheckKey, state);
}

bool UserDefaults::androidDetails()
{
    return userSettings().value(androidDetailsKey, false).toBool();
}

void UserDefaults::setAndroidDetails(bool on)
{
    write(androidDetailsKey, on);
}
