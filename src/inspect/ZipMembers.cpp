/*
 * Reads a zip archive's central directory once and then single members on demand from a seekable
 * device. openFile and openData set up the device and call load, which records the size.
 * findDirectory then locates the directory from the end record, or from the zip64 end record when
 * that format is accepted. readDirectory parses it into m_members, with m_byName indexing the
 * first entry of each name. Every byte access goes through readAt, which refuses ranges outside
 * the file. read, entry and signingBlock work only on what load stored, and m_open is set only
 * once the directory was read.
 */
#include "inspect/ZipMembers.h"

#include "inspect/ResChunks.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>

#include <atomic>

#include <zlib.h>

namespace {

// Record signatures and fixed record sizes of the zip format; each size is the record's part
// before its variable-length fields.
constexpr quint32 endSignature = 0x06054b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 centralSignature = 0x02014b50;
constexpr quint32 localSignature = 0x04034b50;
constexpr qint64 endSize = 22;
constexpr qint64 zip64LocatorSize = 20;
constexpr qint64 zip64EndSize = 56;
constexpr qint64 centralSize = 46;
// The end record's comment length is a u16, so the end record starts at most this many bytes plus
// its own 22 before the end of the file.
constexpr qint64 maxComment = 65535;
constexpr quint16 zip64ExtraId = 0x0001;
// A value of the classic records that says "see the zip64 record or extra field".
constexpr quint32 saturated32 = 0xffffffffu;
constexpr quint16 saturated16 = 0xffff;
// The file type bits of a Unix mode, and those of a symbolic link.
constexpr quint32 unixTypeMask = 0170000;
constexpr quint32 unixLink = 0120000;
// Compared with the last 16 bytes of the signing block trailer.
const QByteArray signingBlockMagic("APK Sig Block 42");
// A signing block's trailer: its size (u64) and the magic.
constexpr qint64 signingTrailerSize = 8 + 16;
// Real blocks hold a handful of entries (v2, v3, v3.1, padding, source stamp...).
constexpr int maxSigningEntries = 256;

// Process-wide counters, atomic so that openings and reads from several threads are all counted.
std::atomic<quint64> openingCount{0};
std::atomic<quint64> memberReadCount{0};

// Joins two u32 reads into 64 bits, the one at offset as the low half; answers 0 when fewer than 8
// bytes remain, so a short record reads as zeros.
quint64 u64(const ByteView &view, qint64 offset)
{
    return view.has(offset, 8) ? quint64(view.u32(offset)) | quint64(view.u32(offset + 4)) << 32
                               : 0;
}

QString quoted(const QByteArray &name)
{
    // Quotes an archive name for error messages after passing it through ResText::clean.
    return QLatin1Char('"') + ResText::clean(QString::fromUtf8(name)) + QLatin1Char('"');
}

QString damagedAfter(quint64 read, quint64 entries)
{
    return QStringLiteral("the central directory is damaged after %1 of %2 entries; the rest is "
                          "ignored")
        .arg(read)
        .arg(entries);
}

} // namespace

ZipMembers::ZipMembers(ZipMembers &&) noexcept = default;
ZipMembers &ZipMembers::operator=(ZipMembers &&) noexcept = default;
ZipMembers::~ZipMembers() = default;

ZipMembers ZipMembers::openFile(const QString &path, Zip64 zip64)
{
    ZipMembers zip;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        // The failure paths count the attempt themselves because load, which counts the others, is
        // not reached; openings() thus counts every attempt.
        ++openingCount;
        zip.m_error = QStringLiteral("cannot open the file: %1").arg(file->errorString());
        return zip;
    }
    // A pipe or a device has no end to read the directory from.
    if (file->isSequential()) {
        ++openingCount;
        zip.m_error = QStringLiteral("not a regular file");
        return zip;
    }
    zip.m_device = std::move(file);
    zip.load(zip64);
    return zip;
}

// No sequential check here: a QBuffer is random access.
ZipMembers ZipMembers::openData(const QByteArray &bytes, Zip64 zip64)
{
    ZipMembers zip;
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    zip.m_device = std::move(buffer);
    zip.load(zip64);
    return zip;
}

quint64 ZipMembers::openings()
{
    return openingCount.load();
}

quint64 ZipMembers::memberReads()
{
    return memberReadCount.load();
}

std::optional<QByteArray> ZipMembers::readAt(quint64 offset, quint64 length) const
{
    // Written without adding offset and length, so huge values taken from the archive cannot wrap.
    // E.g. file size 100, offset 90, length 20: 20 > 100 - 90, refused.
    if (offset > quint64(m_fileSize) || length > quint64(m_fileSize) - offset)
        return std::nullopt;
    if (!m_device->seek(qint64(offset)))
        return std::nullopt;
    QByteArray bytes = m_device->read(qint64(length));
    // A short read also gives none, so callers never see a partial range.
    if (bytes.size() != qint64(length))
        return std::nullopt;
    return bytes;
}

void ZipMembers::load(Zip64 zip64)
{
    // Counted for every device that reaches load, whether or not the archive parses; m_zip64 is
    // kept for read().
    ++openingCount;
    m_zip64 = zip64 == Zip64::Accepted;
    m_fileSize = m_device->size();
    // When findDirectory refuses, m_error holds the reason and m_open stays false.
    if (const std::optional<Directory> where = findDirectory(zip64))
        readDirectory(*where, zip64);
}

std::optional<ZipMembers::Directory> ZipMembers::findDirectory(Zip64 zip64)
{
    // The end record plus the longest comment is the most of the tail that can hold it; a smaller
    // file is read whole.
    const qint64 tailSize = qMin(m_fileSize, endSize + maxComment);
    const std::optional<QByteArray> tailBytes = readAt(m_fileSize - tailSize, tailSize);
    // A file shorter than 22 bytes is still read whole without failing, so the size test is what
    // rejects it.
    if (m_fileSize < endSize || !tailBytes) {
        m_error = QStringLiteral("not a zip archive (too short)");
        return std::nullopt;
    }
    const ByteView tail(*tailBytes);
    const qint64 tailStart = m_fileSize - tailSize;
    // The last end record whose comment fits the file and whose directory lies before it.
    qint64 end = -1;
    // Scans backwards, so the candidate nearest the file's end wins. A candidate is kept only if
    // its comment (length at +20) ends within the file; e.g. a match 22 bytes before the end with
    // comment length 5 is skipped.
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
        return std::nullopt;
    }
    // End record fields: disk numbers at +4 and +6, entries on this disk at +8, total entries at
    // +10, directory size at +12, directory offset at +16.
    quint64 disk = tail.u16(end + 4);
    quint64 directoryDisk = tail.u16(end + 6);
    quint64 entriesHere = tail.u16(end + 8);
    Directory where;
    where.entries = tail.u16(end + 10);
    where.size = tail.u32(end + 12);
    where.offset = tail.u32(end + 16);
    // The directory must end at or before the end record; limit moves to the zip64 record's offset
    // when that record is used.
    const qint64 endOffset = tailStart + end;
    where.limit = endOffset;
    // The zip64 locator sits right before the end record.
    const std::optional<QByteArray> locatorBytes =
        endOffset >= zip64LocatorSize ? readAt(endOffset - zip64LocatorSize, zip64LocatorSize)
                                      : std::nullopt;
    // A locator is recognised only by its signature 20 bytes before the end record.
    const bool hasLocator = locatorBytes && ByteView(*locatorBytes).u32(0) == zip64LocatorSignature;
    if (zip64 == Zip64::Refused) {
        // With zip64 refused, any saturated count, size or offset, or a locator, refuses the
        // archive rather than reading placeholder values.
        if (where.entries == saturated16 || where.size == saturated32 ||
            where.offset == saturated32 || hasLocator) {
            m_error = QStringLiteral("zip64 archives are not supported");
            return std::nullopt;
        }
    } else if (hasLocator) {
        // The zip64 end record holds the directory's true place, size and count.
        const ByteView locator(*locatorBytes);
        // Locator fields: disk of the zip64 record at +4, its offset at +8, total disks at +16.
        const quint64 recordDisk = locator.u32(4);
        const quint64 recordOffset = u64(locator, 8);
        const quint64 disks = locator.u32(16);
        if (recordDisk != 0 || disks > 1) {
            m_error = QStringLiteral("archives split over several disks are not supported");
            return std::nullopt;
        }
        const qint64 locatorOffset = endOffset - zip64LocatorSize;
        // The record must start at or before the locator; readAt then keeps its 56 bytes within
        // the file.
        const std::optional<QByteArray> recordBytes = recordOffset <= quint64(locatorOffset)
                                                          ? readAt(recordOffset, zip64EndSize)
                                                          : std::nullopt;
        const ByteView record(recordBytes ? ByteView(*recordBytes) : ByteView());
        // The record's size counts what follows its first 12 bytes.
        const quint64 recordSize = u64(record, 4);
        // recordSize must cover the 44 fixed bytes after the first 12 and must not run into the
        // locator. E.g. record at 1000, locator at 1056: 1056 - 1000 - 12 = 44, so only 44 fits.
        if (!recordBytes || record.u32(0) != zip64EndSignature ||
            recordSize < quint64(zip64EndSize - 12) ||
            recordSize > quint64(locatorOffset) - recordOffset - 12) {
            m_error = QStringLiteral("the zip64 end of central directory record is missing or "
                                     "damaged");
            return std::nullopt;
        }
        // The zip64 values replace the classic ones, which may be saturated.
        disk = record.u32(16);
        directoryDisk = record.u32(20);
        entriesHere = u64(record, 24);
        where.entries = u64(record, 32);
        where.size = u64(record, 40);
        where.offset = u64(record, 48);
        where.limit = qint64(recordOffset);
    }
    // A single-disk archive has both disk numbers 0 and as many entries on this disk as in total.
    if (disk != 0 || directoryDisk != 0 || entriesHere != where.entries) {
        m_error = QStringLiteral("archives split over several disks are not supported");
        return std::nullopt;
    }
    // Checked as offset <= limit and size <= limit - offset, so a wrapped sum cannot pass.
    if (where.offset > quint64(where.limit) || where.size > quint64(where.limit) - where.offset) {
        m_error = QStringLiteral("the central directory lies outside the file");
        return std::nullopt;
    }
    if (where.size > quint64(maxDirectoryBytes)) {
        m_error =
            QStringLiteral("the central directory is larger than %1 bytes").arg(maxDirectoryBytes);
        return std::nullopt;
    }
    return where;
}

void ZipMembers::readDirectory(const Directory &where, Zip64 zip64)
{
    // Kept even if the read below fails; signingBlock looks for the block that ends at this
    // offset.
    m_directoryOffset = qint64(where.offset);
    const std::optional<QByteArray> directoryBytes = readAt(where.offset, where.size);
    if (!directoryBytes) {
        m_error = QStringLiteral("the central directory cannot be read");
        return;
    }
    const ByteView directory(*directoryBytes);
    // Every entry takes at least its fixed part: a larger count cannot be true.
    m_members.reserve(size_t(qMin(where.entries, where.size / centralSize)));
    qint64 p = 0;
    bool duplicates = false;
    quint64 read = 0;
    for (; read < where.entries; ++read) {
        // A missing signature or an entry cut short ends the walk; entries read so far stay, and
        // m_complete becomes false.
        if (!directory.has(p, centralSize) || directory.u32(p) != centralSignature)
            break;
        // The three variable lengths sit at +28, +30 and +32; all must fit inside the directory
        // before any field is used.
        const qint64 nameLength = directory.u16(p + 28);
        const qint64 extraLength = directory.u16(p + 30);
        const qint64 commentLength = directory.u16(p + 32);
        if (!directory.has(p + centralSize, nameLength + extraLength + commentLength))
            break;
        Member member;
        // Fixed fields: flags +8, method +10, CRC +16, compressed size +20, size +24, local header
        // offset +42.
        member.flags = directory.u16(p + 8);
        member.method = directory.u16(p + 10);
        member.crc = directory.u32(p + 16);
        member.compressedSize = directory.u32(p + 20);
        member.size = directory.u32(p + 24);
        member.localOffset = directory.u32(p + 42);
        // The high 16 bits of the external attributes hold a Unix mode where one was recorded.
        member.link = ((directory.u32(p + 38) >> 16) & unixTypeMask) == unixLink;
        // The name stays raw bytes, as stored; it is the key of m_byName.
        member.name = directory.raw().sliced(p + centralSize, nameLength).toByteArray();
        if (zip64 == Zip64::Accepted) {
            // Saturated values are in the zip64 extra field, in this order, each when saturated.
            const ByteView extra = directory.mid(p + centralSize + nameLength, extraLength);
            // Walks the extra field's (id, length, data) records; a record whose length overruns
            // the field stops the walk.
            for (qint64 q = 0; extra.has(q, 4);) {
                const qint64 length = extra.u16(q + 2);
                if (!extra.has(q + 4, length))
                    break;
                if (extra.u16(q) == zip64ExtraId) {
                    const ByteView values = extra.mid(q + 4, length);
                    qint64 at = 0;
                    for (quint64 *value :
                         {&member.size, &member.compressedSize, &member.localOffset}) {
                        // Only saturated fields take the next 8 bytes. E.g. with size and
                        // localOffset saturated and compressedSize not, the record holds size at 0
                        // and localOffset at 8.
                        if (*value != saturated32 || !values.has(at, 8))
                            continue;
                        *value = u64(values, at);
                        at += 8;
                    }
                    // Only the first zip64 extra record is used.
                    break;
                }
                q += 4 + length;
            }
        }
        // p moves past the whole entry before the duplicate check, so a dropped duplicate still
        // advances the walk.
        p += centralSize + nameLength + extraLength + commentLength;
        // A later entry of a known name is dropped except for its link bit, which is ORed into the
        // kept entry.
        if (const auto first = m_byName.constFind(member.name); first != m_byName.cend()) {
            duplicates = true;
            Member &firstOfName = m_members[size_t(first.value())];
            firstOfName.link = firstOfName.link || member.link;
            continue;
        }
        m_byName.insert(member.name, qsizetype(m_members.size()));
        m_members.push_back(std::move(member));
    }
    // read equals entries only when the loop ran out by count, not by a break.
    m_complete = read == where.entries;
    if (!m_complete)
        m_notes.append(damagedAfter(read, where.entries));
    if (duplicates)
        m_notes.append(QStringLiteral("the archive names some members twice; the first of each "
                                      "name is read"));
    // Set even for a damaged directory: members read before the damage stay usable.
    m_open = true;
}

bool ZipMembers::contains(const QString &name) const
{
    // Names match only as the exact UTF-8 bytes stored in the archive.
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

std::optional<ZipMembers::Entry> ZipMembers::entry(const QString &name) const
{
    const auto found = m_byName.constFind(name.toUtf8());
    if (found == m_byName.cend())
        return std::nullopt;
    const Member &member = m_members[size_t(found.value())];
    return Entry{member.size, member.link};
}

std::optional<ZipMembers::SigningBlock> ZipMembers::signingBlock() const
{
    // Needs a successful open and room for the 24-byte trailer before the directory.
    if (!m_open || m_directoryOffset < signingTrailerSize)
        return std::nullopt;
    const std::optional<QByteArray> trailer =
        readAt(m_directoryOffset - signingTrailerSize, signingTrailerSize);
    if (!trailer || !trailer->endsWith(signingBlockMagic))
        return std::nullopt;
    SigningBlock block;
    // The size counts everything after the leading size field: entries, trailer.
    const quint64 size = qFromLittleEndian<quint64>(trailer->constData());
    // The size must cover at least the trailer and leave room for the leading 8-byte size before
    // the directory. E.g. directory at 4096, size 4000: the block starts at 4096 - 4000 - 8 = 88.
    if (size < quint64(signingTrailerSize) || size > quint64(m_directoryOffset - 8)) {
        block.problem =
            QStringLiteral("the APK signing block's size %1 does not fit the file").arg(size);
        return block;
    }
    const qint64 start = m_directoryOffset - qint64(size) - 8;
    const std::optional<QByteArray> leading = readAt(start, 8);
    // The leading copy of the size must equal the trailing one.
    if (!leading || qFromLittleEndian<quint64>(leading->constData()) != size) {
        block.problem = QStringLiteral("the APK signing block's two sizes disagree");
        return block;
    }
    const qint64 end = m_directoryOffset - signingTrailerSize;
    qint64 at = start + 8;
    // Walks the entries between the leading size and the trailer; the walk must end exactly at the
    // trailer or the block is reported damaged.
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
        // An entry shorter than 4 bytes cannot hold its id, and one longer than what remains after
        // its length field runs into the trailer.
        if (!header || length < 4 || length > quint64(end - at - 8)) {
            block.problem = QStringLiteral("the APK signing block is damaged after %1 entries")
                                .arg(block.ids.size());
            return block;
        }
        block.ids.append(qFromLittleEndian<quint32>(header->constData() + 8));
        // Skips the length field and the entry's bytes; only the id is kept.
        at += 8 + qint64(length);
    }
    return block;
}

ZipMembers::Read ZipMembers::read(const QString &name, qint64 cap) const
{
    // Counted before any check, so failed reads are counted too.
    ++memberReadCount;
    Read result;
    const QByteArray key = name.toUtf8();
    const auto found = m_byName.constFind(key);
    if (!m_open || found == m_byName.cend()) {
        result.error = QStringLiteral("no member %1").arg(quoted(key));
        return result;
    }
    const Member &m = m_members[size_t(found.value())];
    const QString what = QStringLiteral("member %1").arg(quoted(m.name));
    // Without zip64 a saturated value is a placeholder rather than a size, so the member is
    // refused.
    if (!m_zip64 && (m.compressedSize == saturated32 || m.size == saturated32 ||
                     m.localOffset == saturated32)) {
        result.error = what + QStringLiteral(": zip64 members are not supported");
        return result;
    }
    // Bit 0 of the general purpose flags marks an encrypted member.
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
    // Checked against the inflated size before any data is read; a negative cap refuses every
    // member.
    if (cap < 0 || m.size > quint64(cap)) {
        result.error =
            what + QStringLiteral(": %1 bytes is over the limit of %2 bytes").arg(m.size).arg(cap);
        return result;
    }
    // 30 bytes is the local header's fixed part; its own name and extra lengths, at +26 and +28,
    // decide where the data starts and can differ from the central directory's.
    const std::optional<QByteArray> localHeader = readAt(m.localOffset, 30);
    if (!localHeader || ByteView(*localHeader).u32(0) != localSignature) {
        result.error = what + QStringLiteral(": its local header is missing or damaged");
        return result;
    }
    const ByteView local(*localHeader);
    const quint64 dataStart = m.localOffset + 30 + local.u16(26) + local.u16(28);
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
        if (m.compressedSize > m.size + m.size / 16 + 4096) {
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
        // The output buffer is exactly the directory's size, so inflate writes no more than that.
        data.resize(qsizetype(m.size));
        z_stream stream{};
        // Negative window bits select raw deflate: zip members carry no zlib header.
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
            // If the spare byte was filled, the stream holds more data than size.
            if (stream.avail_out == 0)
                status = Z_DATA_ERROR; // more data than the directory says
        }
        const qint64 produced = qint64(stream.total_out);
        inflateEnd(&stream);
        // Requires both the stream's end and the exact size; e.g. a stream ending after 90 of 100
        // bytes gives Z_STREAM_END but fails the size test.
        if (status != Z_STREAM_END || produced != qint64(m.size)) {
            result.error = what + QStringLiteral(": damaged deflate data");
            return result;
        }
    }
    // The CRC covers the uncompressed bytes, for stored and deflated members alike.
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    if (quint32(crc) != m.crc) {
        result.error = what + QStringLiteral(": CRC-32 mismatch");
        return result;
    }
    result.bytes = std::move(data);
    return result;
}
