#include "inspect/ZipMembers.h"

#include "inspect/ResChunks.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>

#include <zlib.h>

namespace {

constexpr quint32 endSignature = 0x06054b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 centralSignature = 0x02014b50;
constexpr quint32 localSignature = 0x04034b50;
constexpr qint64 endSize = 22;
constexpr qint64 maxComment = 65535;
constexpr qint64 maxCentralDirectory = 64 * 1024 * 1024;
const QByteArray signingBlockMagic("APK Sig Block 42");
// A signing block's trailer: its size (u64) and the magic.
constexpr qint64 signingTrailerSize = 8 + 16;
// Real blocks hold a handful of entries (v2, v3, v3.1, padding, source stamp...).
constexpr int maxSigningEntries = 256;

QString quoted(const QByteArray &name)
{
    return QLatin1Char('"') + ResText::clean(QString::fromUtf8(name)) + QLatin1Char('"');
}

} // namespace

ZipMembers::ZipMembers(ZipMembers &&) noexcept = default;
ZipMembers &ZipMembers::operator=(ZipMembers &&) noexcept = default;
ZipMembers::~ZipMembers() = default;

ZipMembers ZipMembers::openFile(const QString &path)
{
    ZipMembers zip;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        zip.m_error = QStringLiteral("cannot open the file: %1").arg(file->errorString());
        return zip;
    }
    zip.m_device = std::move(file);
    zip.load();
    return zip;
}

ZipMembers ZipMembers::openData(const QByteArray &bytes)
{
    ZipMembers zip;
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    zip.m_device = std::move(buffer);
    zip.load();
    return zip;
}

std::optional<QByteArray> ZipMembers::readAt(qint64 offset, qint64 length) const
{
    if (offset < 0 || length < 0 || offset > m_fileSize || length > m_fileSize - offset)
        return std::nullopt;
    if (!m_device->seek(offset))
        return std::nullopt;
    QByteArray bytes = m_device->read(length);
    if (bytes.size() != length)
        return std::nullopt;
    return bytes;
}

void ZipMembers::load()
{
    m_fileSize = m_device->size();
    const qint64 tailSize = qMin(m_fileSize, endSize + maxComment);
    const std::optional<QByteArray> tailBytes = readAt(m_fileSize - tailSize, tailSize);
    if (m_fileSize < endSize || !tailBytes) {
        m_error = QStringLiteral("not a zip archive (too short)");
        return;
    }
    const ByteView tail(*tailBytes);
    const qint64 tailStart = m_fileSize - tailSize;
    // The last end record whose comment fits the file and whose directory lies before it.
    qint64 end = -1;
    for (qint64 i = tail.size() - endSize; i >= 0; --i) {
        if (tail.u32(i) != endSignature)
            continue;
        if (i + endSize + tail.u16(i + 20) > tail.size())
            continue;
        end = i;
        break;
    }
    if (end < 0) {
        m_error = QStringLiteral("not a zip archive (no end of central directory record)");
        return;
    }
    const quint16 disk = tail.u16(end + 4);
    const quint16 directoryDisk = tail.u16(end + 6);
    const quint16 entriesHere = tail.u16(end + 8);
    const quint16 entries = tail.u16(end + 10);
    const quint32 directorySize = tail.u32(end + 12);
    const quint32 directoryOffset = tail.u32(end + 16);
    const qint64 endOffset = tailStart + end;
    if (entries == 0xffff || directorySize == 0xffffffffu || directoryOffset == 0xffffffffu ||
        (end >= 20 && tail.u32(end - 20) == zip64LocatorSignature)) {
        m_error = QStringLiteral("zip64 archives are not supported");
        return;
    }
    if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
        m_error = QStringLiteral("archives split over several disks are not supported");
        return;
    }
    if (qint64(directoryOffset) + directorySize > endOffset) {
        m_error = QStringLiteral("the central directory lies outside the file");
        return;
    }
    if (directorySize > maxCentralDirectory) {
        m_error = QStringLiteral("the central directory is larger than %1 bytes")
                      .arg(maxCentralDirectory);
        return;
    }
    m_directoryOffset = directoryOffset;
    const std::optional<QByteArray> directoryBytes = readAt(directoryOffset, directorySize);
    if (!directoryBytes) {
        m_error = QStringLiteral("the central directory cannot be read");
        return;
    }
    const ByteView directory(*directoryBytes);
    qint64 p = 0;
    bool duplicates = false;
    for (int i = 0; i < entries; ++i) {
        if (!directory.has(p, 46) || directory.u32(p) != centralSignature) {
            m_notes.append(QStringLiteral("the central directory is damaged after %1 of %2 "
                                          "entries; the rest is ignored")
                               .arg(i)
                               .arg(entries));
            break;
        }
        const qint64 nameLength = directory.u16(p + 28);
        const qint64 extraLength = directory.u16(p + 30);
        const qint64 commentLength = directory.u16(p + 32);
        if (!directory.has(p + 46, nameLength + extraLength + commentLength)) {
            m_notes.append(QStringLiteral("the central directory is damaged after %1 of %2 "
                                          "entries; the rest is ignored")
                               .arg(i)
                               .arg(entries));
            break;
        }
        Member member;
        member.flags = directory.u16(p + 8);
        member.method = directory.u16(p + 10);
        member.crc = directory.u32(p + 16);
        member.compressedSize = directory.u32(p + 20);
        member.size = directory.u32(p + 24);
        member.localOffset = directory.u32(p + 42);
        member.name = directory.raw().sliced(p + 46, nameLength).toByteArray();
        p += 46 + nameLength + extraLength + commentLength;
        if (m_byName.contains(member.name)) {
            duplicates = true;
            continue;
        }
        m_byName.insert(member.name, qsizetype(m_members.size()));
        m_members.push_back(std::move(member));
    }
    if (duplicates)
        m_notes.append(QStringLiteral("the archive names some members twice; the first of each "
                                      "name is read"));
    m_open = true;
}

bool ZipMembers::contains(const QString &name) const
{
    return m_byName.contains(name.toUtf8());
}

QList<QByteArray> ZipMembers::names() const
{
    QList<QByteArray> out;
    out.reserve(qsizetype(m_members.size()));
    for (const Member &member : m_members)
        out.append(member.name);
    return out;
}

std::optional<ZipMembers::SigningBlock> ZipMembers::signingBlock() const
{
    if (!m_open || m_directoryOffset < signingTrailerSize)
        return std::nullopt;
    const std::optional<QByteArray> trailer =
        readAt(m_directoryOffset - signingTrailerSize, signingTrailerSize);
    if (!trailer || !trailer->endsWith(signingBlockMagic))
        return std::nullopt;
    SigningBlock block;
    // The size counts everything after the leading size field: entries, trailer.
    const quint64 size = qFromLittleEndian<quint64>(trailer->constData());
    if (size < quint64(signingTrailerSize) || size > quint64(m_directoryOffset - 8)) {
        block.problem =
            QStringLiteral("the APK signing block's size %1 does not fit the file").arg(size);
        return block;
    }
    const qint64 start = m_directoryOffset - qint64(size) - 8;
    const std::optional<QByteArray> leading = readAt(start, 8);
    if (!leading || qFromLittleEndian<quint64>(leading->constData()) != size) {
        block.problem = QStringLiteral("the APK signing block's two sizes disagree");
        return block;
    }
    const qint64 end = m_directoryOffset - signingTrailerSize;
    qint64 at = start + 8;
    while (at < end) {
        if (block.ids.size() >= maxSigningEntries) {
            block.problem =
                QStringLiteral("the APK signing block holds more than %1 entries; the rest is "
                               "ignored")
                    .arg(maxSigningEntries);
            return block;
        }
        // Each entry: u64 length, then that many bytes: u32 id and the value.
        const std::optional<QByteArray> header = at + 12 <= end ? readAt(at, 12) : std::nullopt;
        const quint64 length = header ? qFromLittleEndian<quint64>(header->constData()) : 0;
        if (!header || length < 4 || length > quint64(end - at - 8)) {
            block.problem = QStringLiteral("the APK signing block is damaged after %1 entries")
                                .arg(block.ids.size());
            return block;
        }
        block.ids.append(qFromLittleEndian<quint32>(header->constData() + 8));
        at += 8 + qint64(length);
    }
    return block;
}

ZipMembers::Read ZipMembers::read(const QString &name, qint64 cap) const
{
    Read result;
    const QByteArray key = name.toUtf8();
    const auto found = m_byName.constFind(key);
    if (!m_open || found == m_byName.cend()) {
        result.error = QStringLiteral("no member %1").arg(quoted(key));
        return result;
    }
    const Member &m = m_members[size_t(found.value())];
    const QString what = QStringLiteral("member %1").arg(quoted(m.name));
    if (m.compressedSize == 0xffffffffu || m.size == 0xffffffffu || m.localOffset == 0xffffffffu) {
        result.error = what + QStringLiteral(": zip64 members are not supported");
        return result;
    }
    if (m.flags & 0x0001) {
        result.error = what + QStringLiteral(": encrypted");
        return result;
    }
    if (m.method != 0 && m.method != 8) {
        result.error = what + QStringLiteral(": compression method %1 is not supported (only "
                                             "stored and deflate)")
                                  .arg(m.method);
        return result;
    }
    if (qint64(m.size) > cap) {
        result.error =
            what + QStringLiteral(": %1 bytes is over the limit of %2 bytes").arg(m.size).arg(cap);
        return result;
    }
    const std::optional<QByteArray> localHeader = readAt(m.localOffset, 30);
    if (!localHeader || ByteView(*localHeader).u32(0) != localSignature) {
        result.error = what + QStringLiteral(": its local header is missing or damaged");
        return result;
    }
    const ByteView local(*localHeader);
    const qint64 dataStart = qint64(m.localOffset) + 30 + local.u16(26) + local.u16(28);
    QByteArray data;
    if (m.method == 0) {
        if (m.compressedSize != m.size) {
            result.error = what + QStringLiteral(": stored sizes disagree");
            return result;
        }
        const std::optional<QByteArray> stored = readAt(dataStart, m.size);
        if (!stored) {
            result.error = what + QStringLiteral(": its data runs past the end of the file");
            return result;
        }
        data = *stored;
    } else {
        // Deflate never grows data by more than a few bytes per 16 KiB block.
        if (qint64(m.compressedSize) > qint64(m.size) + qint64(m.size) / 16 + 4096) {
            result.error = what + QStringLiteral(": compressed size %1 does not fit size %2")
                                      .arg(m.compressedSize)
                                      .arg(m.size);
            return result;
        }
        const std::optional<QByteArray> packed = readAt(dataStart, m.compressedSize);
        if (!packed) {
            result.error = what + QStringLiteral(": its data runs past the end of the file");
            return result;
        }
        data.resize(m.size);
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            result.error = what + QStringLiteral(": cannot start inflating");
            return result;
        }
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed->constData()));
        stream.avail_in = uInt(packed->size());
        stream.next_out = reinterpret_cast<Bytef *>(data.data());
        stream.avail_out = uInt(data.size());
        int status = inflate(&stream, Z_FINISH);
        // A stream that fills the buffer exactly may still owe its end marker.
        if (status == Z_BUF_ERROR && stream.avail_out == 0) {
            Bytef spare = 0;
            stream.next_out = &spare;
            stream.avail_out = 1;
            status = inflate(&stream, Z_FINISH);
            if (stream.avail_out == 0)
                status = Z_DATA_ERROR; // more data than the directory says
        }
        const qint64 produced = qint64(stream.total_out);
        inflateEnd(&stream);
        if (status != Z_STREAM_END || produced != qint64(m.size)) {
            result.error = what + QStringLiteral(": damaged deflate data");
            return result;
        }
    }
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    if (quint32(crc) != m.crc) {
        result.error = what + QStringLiteral(": CRC-32 mismatch");
        return result;
    }
    result.bytes = std::move(data);
    return result;
}
