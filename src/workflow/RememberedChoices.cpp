/*
 * Keeps four choices between runs as static calls on a QSettings store that each call opens afresh
 * under fixed names. The region and template reads give none when their key is absent, and the two
 * flags fall back to off; every write is synced at once.
 */
#include "workflow/RememberedChoices.h"

#include <QSettings>

const QString RememberedChoices::regionKey = QStringLiteral("hostChangeUserDefault");
const QString RememberedChoices::templateKey = QStringLiteral("htmlChangeUserDefault");
const QString RememberedChoices::cleanUpKey = QStringLiteral("isDeleteCheckUserDefault");
const QString RememberedChoices::androidDetailsKey = QStringLiteral("androidDetailsUserDefault");

namespace {

// The program's own user settings, the same for the app and the CLI whatever names the running
// program gave itself.
QSettings userSettings()
{
    // Fixed organisation and application names keep the app and the CLI on one store, whatever
    // names the running program set for itself.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Plumex"),
                     QStringLiteral("plumex"));
}

std::optional<QString> readText(const QString &key)
{
    const QVariant value = userSettings().value(key);
    // An absent key gives an invalid variant, so "never stored" is told apart from any stored
    // text.
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void write(const QString &key, const QVariant &value)
{
    QSettings settings = userSettings();
    settings.setValue(key, value);
    // The sync puts the value on disk before returning, so a process that reads next sees it.
    settings.sync();
}

} // namespace

std::optional<QString> RememberedChoices::region()
{
    return readText(regionKey);
}

void RememberedChoices::setRegion(const QString &name)
{
    write(regionKey, name);
}

std::optional<QString> RememberedChoices::templateName()
{
    return readText(templateKey);
}

void RememberedChoices::setTemplateName(const QString &displayName)
{
    write(templateKey, displayName);
}

bool RememberedChoices::cleanUpTicked()
{
    // Only an int of exactly 1 counts as ticked: a stored 2, a 0 or a missing key all read as
    // false.
    return userSettings().value(cleanUpKey, 0).toInt() == 1;
}

void RememberedChoices::setCleanUpTicked(bool ticked)
{
    write(cleanUpKey, ticked ? 1 : 0);
}

bool RememberedChoices::androidDetails()
{
    return userSettings().value(androidDetailsKey, false).toBool();
}

void RememberedChoices::setAndroidDetails(bool on)
{
    write(androidDetailsKey, on);
}
