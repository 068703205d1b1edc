#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// Reading an app's Info.plist (binary or XML) into Qt values.
namespace InfoPlist {

// Larger files are not read: no real Info.plist comes near this size.
constexpr qint64 maxFileBytes = 4 * 1024 * 1024;

// More arrays and dictionaries than this mark a hostile file: the property-list library parses
// and frees its trees recursively, so nesting that deep would overflow the stack.
constexpr qsizetype maxContainers = 10000;

// The top-level dictionary of the property list held in bytes, values as the list holds them
// (QString, bool, qint64, double, QDateTime in UTC, QByteArray, QVariantList, QVariantMap).
// Empty when bytes are empty or larger than maxFileBytes, hold more than maxContainers arrays
// and dictionaries, cannot be parsed or are not a dictionary.
QVariantMap readDictionary(const QByteArray &bytes);

// How many times readDictionary has been called in this process (for diagnostics and tests).
quint64 dictionaryReads();

// The text of a value as an object-formatting "%@" prints it: "(null)" for an absent value,
// strings as they are, other values in a readable form.
QString describe(const QVariant &value);

} // namespace InfoPlist
