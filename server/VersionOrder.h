#pragma once

#include <QStringView>

// Release numbers compared part by part as whole numbers ("1.10" is newer than "1.9"; missing
// parts count as 0, so "1.2" equals "1.2.0").

// Dot-separated runs of decimal digits, nothing else.
bool isWellFormedVersion(QStringView version);

// True when the client should update: its version is older than latest, or missing or garbled.
// A garbled or empty latest never announces anything.
bool isOlderVersion(QStringView client, QStringView latest);
