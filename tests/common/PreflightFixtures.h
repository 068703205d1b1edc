#pragma once

#include <QString>
#include <QStringList>

// The pre-flight check's fixtures (iOS packages with provisioning profiles, Android packages
// signed and unsigned), made by tests/fixtures/make-preflight-fixtures when first asked for, once
// per test program, into a temporary folder removed when the program ends. Their dates are
// relative to the time they were made.
namespace PreflightFixtures {

// The folder holding the fixtures; empty when the script failed (its error output then went to
// qWarning), so a test can QFAIL.
QString folder();

// The fixture named name ("ios-development.ipa", "android-unsigned.apk", ...) in folder(); empty
// when folder() is.
QString path(const QString &name);

// Runs one of the fixture scripts (`python3 script arguments...`, two minutes at most). Empty when
// it succeeded, else what went wrong, with the script's error output.
QString runScript(const QString &script, const QStringList &arguments);

} // namespace PreflightFixtures
