#pragma once

#include "inspect/ApkReader.h"
#include "inspect/ZipMembers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The part of the Android package reader behind the zip: what it makes of the manifest, the
// resource table and the members they name. The tests and the fuzzer call it with bytes of
// their own; ApkReader::read calls it with the members of the package.
namespace ApkParts {

// Member size limits.
constexpr qint64 manifestCap = 8 * 1024 * 1024;
constexpr qint64 tableCap = 64 * 1024 * 1024;
constexpr qint64 iconCap = 8 * 1024 * 1024;

// Entry ids of the APK signing block: the v2 signature, the v3 and v3.1 signatures.
constexpr quint32 v2SignatureId = 0x7109871a;
constexpr quint32 v3SignatureId = 0xf05368c0;
constexpr quint32 v31SignatureId = 0x1b93ad61;

// Reads the member of that name, at most cap bytes.
using MemberReader = std::function<ZipMembers::Read(const QString &name, qint64 cap)>;

// Reads the details from the manifest's bytes and, when present, resources.arsc's; icon files
// and adaptive-icon drawables come through members. warnings come first in the result's list.
AndroidRead read(const QByteArray &manifest, const std::optional<QByteArray> &table,
                 const MemberReader &members, const QStringList &warnings = {});

} // namespace ApkParts
