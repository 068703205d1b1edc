#pragma once

#include <QString>

// The last stamp that page sets of this machine's runs took, kept in a small file that every
// run of the app and the CLI shares. A run that publishes faster than one package a second takes
// stamps ahead of the clock; the next run, in this process or another, starts after them instead
// of colliding with them in the bucket.
namespace StampLedger {

// Where the runs keep it: "plumex/last-stamp" in the user's cache folder.
QString defaultPath();

// The stamp (seconds since 1970) to take: earliest, or one past the last stamp the ledger at path
// holds when that is later (unless it lies over a day ahead: no run took that); the ledger then
// holds it. Processes take turns through a lock file
// beside it. A ledger that cannot be read, locked or written gives earliest.
qint64 take(const QString &path, qint64 earliest);

} // namespace StampLedger
