#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

// The texts of every <string> of an XML property list, in order; none when it is not
// well-formed XML or holds no string at all.
std::optional<QStringList> plistStrings(const QByteArray &xml);
