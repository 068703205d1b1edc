// libFuzzer target of the Android package reader. An input starting with "PK" is a whole
// package; any other is split into the parts behind the zip:
//   u32 manifest length | manifest | u32 table length | table | member bytes
// (lengths little-endian, cut to what is there); every member the reader asks for (icon files,
// adaptive-icon drawables) gets the member bytes. make-apk-fixtures --fuzz-seeds writes seeds of
// both kinds.

#include "inspect/ApkParts.h"
#include "inspect/ApkReader.h"

#include <QByteArray>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

namespace {

QByteArray take(QByteArrayView &rest)
{
    if (rest.size() < 4) {
        const QByteArray all = rest.toByteArray();
        rest = {};
        return all;
    }
    const qsizetype length =
        qMin<qsizetype>(qFromLittleEndian<quint32>(rest.data()), rest.size() - 4);
    const QByteArray part = rest.sliced(4, length).toByteArray();
    rest = rest.sliced(4 + length);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (input.startsWith("PK")) {
        ApkReader::readData(input.toByteArray());
        return 0;
    }
    const QByteArray manifest = take(input);
    const QByteArray table = take(input);
    const QByteArray member = input.toByteArray();
    ApkParts::read(manifest, table, [&member](const QString &, qint64 cap) {
        ZipMembers::Read read;
        if (member.size() <= cap)
            read.bytes = member;
        else
            read.error = QStringLiteral("too large");
        return read;
    });
    return 0;
}
