/*
 * Reads an Android resource table. parse walks the top chunk, keeps the first string pool as the
 * global one and hands each package chunk to parsePackage, which records every type chunk's
 * header, configuration and slot count under a key made of package id and type id. No entry is
 * decoded then; entries() later splits a resource id, visits each recorded type chunk for that
 * key, finds the entry through entryOffset and decodes it as a compact, bag or plain value. The
 * views in each TypeChunk point into m_bytes, the copy the object keeps, and the number of type
 * chunks is capped across all packages by maxTypeChunks.
 */
#include "inspect/ResourceTable.h"

#include <QStringList>

namespace {

// Names the file in every warning this table raises.
const QString context = QStringLiteral("resources.arsc");

// More type chunks (types times configurations) than any real table holds.
constexpr qsizetype maxTypeChunks = 100000;
// More items than any real style or array holds.
constexpr qint64 maxBagItems = 4096;

// Sparse chunks hold sorted (index, offset / 4) pairs; offset16 chunks hold 16-bit offset / 4
// slots with 0xffff meaning none.
constexpr quint8 typeFlagSparse = 0x01;
constexpr quint8 typeFlagOffset16 = 0x02;
constexpr quint16 entryFlagComplex = 0x0001;
constexpr quint16 entryFlagCompact = 0x0008;
constexpr quint32 noEntry = 0xffffffffu;

// A language or region code: two letters, or three packed into 15 bits (top bit set).
QByteArray localeCode(quint8 a, quint8 b, char base)
{
    // Both bytes zero means the code is unspecified.
    if (a == 0 && b == 0)
        return {};
    if (a & 0x80) {
        // Five bits per letter from base: with base 'a', a = 0xad and b = 0x05 give indices 5, 8
        // and 11, that is "fil".
        const char first = char(base + (b & 0x1f));
        const char second = char(base + (((b & 0xe0) >> 5) | ((a & 0x03) << 3)));
        const char third = char(base + ((a & 0x7c) >> 2));
        const char code[3] = {first, second, third};
        return QByteArray(code, 3);
    }
    const char code[2] = {char(a), char(b)};
    return QByteArray(code, 2);
}

bool anyNonZero(const ByteView &config, qint64 from, qint64 to)
{
    // Bytes past the stored config count as zero, so a short config never sets otherQualifiers
    // from missing fields.
    for (qint64 i = from; i < to && i < config.size(); ++i) {
        if (config.u8(i) != 0)
            return true;
    }
    return false;
}

ResConfig readConfig(const ByteView &config)
{
    // ResTable_config: size, mcc, mnc, language[2], country[2], orientation, touchscreen,
    // density, keyboard, navigation, inputFlags, pad, screen size, sdkVersion, minorVersion,
    // screenLayout, uiMode, smallest width, width/height dp, script, variant, screenLayout2,
    // colorMode, pad, then locale details. Fields past the stored size are 0.
    ResConfig c;
    c.language = localeCode(config.u8(8), config.u8(9), 'a').toLower();
    c.region = localeCode(config.u8(10), config.u8(11), '0').toUpper();
    c.density = config.u16(14);
    c.sdkVersion = config.u16(24);
    // The ranges skip the size field and the bytes read into language, region, density and
    // sdkVersion; bytes 36 to 48 and past 52 are not checked.
    c.otherQualifiers = anyNonZero(config, 4, 8) || anyNonZero(config, 12, 14) ||
                        anyNonZero(config, 16, 24) || anyNonZero(config, 26, 36) ||
                        anyNonZero(config, 48, 52);
    return c;
}

} // namespace

QString ResConfig::describe() const
{
    // Codes are letters and digits; anything else in a hostile table shows as '?'.
    auto code = [](const QByteArray &bytes) {
        QString text;
        for (const char c : bytes)
            text.append(QChar::isLetterOrNumber(uchar(c)) && uchar(c) < 0x80 ? QLatin1Char(c)
                                                                             : QLatin1Char('?'));
        return text;
    };
    QStringList parts;
    if (!language.isEmpty())
        parts.append(code(language));
    if (!region.isEmpty())
        parts.append(QLatin1Char('r') + code(region));
    // Language zh, region CN, density 640 and sdkVersion 26 give "zh-rCN-640dpi-v26".
    switch (density) {
    case 0:
        break;
    case densityAny:
        parts.append(QStringLiteral("anydpi"));
        break;
    case densityNone:
        parts.append(QStringLiteral("nodpi"));
        break;
    default:
        parts.append(QStringLiteral("%1dpi").arg(density));
    }
    if (sdkVersion != 0)
        parts.append(QStringLiteral("v%1").arg(sdkVersion));
    if (otherQualifiers)
        parts.append(QStringLiteral("other"));
    return parts.isEmpty() ? QStringLiteral("default") : parts.join(QLatin1Char('-'));
}

ResourceTable ResourceTable::parse(const QByteArray &bytes, WarningSink &warnings)
{
    ResourceTable table;
    table.m_bytes = bytes;
    // The view is over m_bytes, not the argument, so the views stored in type chunks stay valid
    // after parse returns.
    const ByteView all(table.m_bytes);
    const std::optional<Chunk> header = readChunk(all, 0, context, warnings);
    if (!header)
        return table;
    if (header->type != ResType::Table || header->headerSize < 12) {
        warnings.add(QStringLiteral("%1: not a resource table (chunk type 0x%2)")
                         .arg(context)
                         .arg(header->type, 4, 16, QLatin1Char('0')));
        return table;
    }
    bool havePool = false;
    forEachChunk(header->bytes, header->headerSize, context, warnings, [&](const Chunk &c) {
        // Only the first pool is kept; later pools are passed over.
        if (c.type == ResType::StringPool && !havePool) {
            havePool = true;
            table.m_strings = StringPool::parse(c, context, warnings);
        } else if (c.type == ResType::TablePackage) {
            table.parsePackage(c, warnings);
        }
        // Returning false at the cap also stops the walk over later packages.
        return table.m_typeCount < maxTypeChunks;
    });
    if (!havePool)
        warnings.add(QStringLiteral("%1: no global string pool").arg(context));
    // Validity rests on the global pool alone; a table with no packages is still valid.
    table.m_valid = table.m_strings.isValid();
    return table;
}

void ResourceTable::parsePackage(const Chunk &chunk, WarningSink &warnings)
{
    if (chunk.headerSize < 12) {
        warnings.add(QStringLiteral("%1: package header too short").arg(context));
        return;
    }
    // The id must fit 8 bits because the key shifts it left by 8 beside the type id.
    const quint32 packageId = chunk.bytes.u32(8);
    if (packageId > 0xff) {
        warnings.add(QStringLiteral("%1: package id 0x%2 out of range; package skipped")
                         .arg(context)
                         .arg(packageId, 0, 16));
        return;
    }
    // Only type chunks are recorded; type specs and others are skipped.
    forEachChunk(chunk.bytes, chunk.headerSize, context, warnings, [&](const Chunk &c) {
        if (c.type != ResType::TableType)
            return true;
        // Checked before each type chunk, so the cap holds across packages.
        if (m_typeCount >= maxTypeChunks) {
            warnings.add(QStringLiteral("%1: more than %2 type chunks; the rest was skipped")
                             .arg(context)
                             .arg(maxTypeChunks));
            return false;
        }
        const ByteView &b = c.bytes;
        TypeChunk type;
        type.bytes = b;
        type.headerSize = c.headerSize;
        // Type id at 8, flags at 9, entryCount at 12, entriesStart at 16, config from 20.
        const quint8 typeId = b.u8(8);
        type.flags = b.u8(9);
        type.entryCount = b.u32(12);
        type.entriesStart = b.u32(16);
        // Type id 0 is refused here, as entries() never looks it up.
        if (c.headerSize < 24 || typeId == 0) {
            warnings.add(QStringLiteral("%1: type chunk at offset %2 is broken; skipped")
                             .arg(context)
                             .arg(chunk.offset + c.offset));
            return true;
        }
        if (type.entriesStart < c.headerSize || type.entriesStart > b.size()) {
            warnings.add(QStringLiteral("%1: entries of the type chunk at offset %2 start outside "
                                        "it; skipped")
                             .arg(context)
                             .arg(chunk.offset + c.offset));
            return true;
        }
        // The config's own size field, clipped to the header's rest; fields beyond it read as 0.
        const qint64 configSize = qMin<qint64>(b.u32(20), c.headerSize - 20);
        type.config = readConfig(b.mid(20, configSize));
        // Sparse pairs are 4 bytes even when the offset16 flag is set.
        const qint64 slot =
            (type.flags & typeFlagOffset16) && !(type.flags & typeFlagSparse) ? 2 : 4;
        // With a 76-byte header, entriesStart 476 and 4-byte slots, room is 100 entries.
        const qint64 room = (type.entriesStart - c.headerSize) / slot;
        if (qint64(type.entryCount) > room) {
            warnings.add(QStringLiteral("%1: type chunk at offset %2 claims %3 entries, room for "
                                        "%4; cut")
                             .arg(context)
                             .arg(chunk.offset + c.offset)
                             .arg(type.entryCount)
                             .arg(room));
            type.entryCount = quint32(room);
        }
        // Package 0x7f, type 0x02 give key 0x7f02; each configuration adds a chunk to that key's
        // list, in table order.
        m_types[(packageId << 8) | typeId].push_back(type);
        ++m_typeCount;
        return true;
    });
}

std::optional<quint32> ResourceTable::entryOffset(const TypeChunk &type, quint32 index) const
{
    const ByteView &b = type.bytes;
    const qint64 table = type.headerSize;
    // The binary search relies on pairs sorted by index; entryCount bounds how many are searched.
    if (type.flags & typeFlagSparse) {
        // Sorted (entry index, offset / 4) pairs.
        qint64 low = 0;
        qint64 high = qint64(type.entryCount) - 1;
        while (low <= high) {
            const qint64 mid = (low + high) / 2;
            const quint16 at = b.u16(table + 4 * mid);
            if (at == index)
                return quint32(b.u16(table + 4 * mid + 2)) * 4;
            if (at < index)
                low = mid + 1;
            else
                high = mid - 1;
        }
        return std::nullopt;
    }
    // Dense tables are indexed directly, one slot per entry.
    if (index >= type.entryCount)
        return std::nullopt;
    if (type.flags & typeFlagOffset16) {
        const quint16 offset = b.u16(table + 2 * qint64(index));
        if (offset == 0xffff)
            return std::nullopt;
        return quint32(offset) * 4;
    }
    const quint32 offset = b.u32(table + 4 * qint64(index));
    if (offset == noEntry)
        return std::nullopt;
    return offset;
}

std::vector<ResEntry> ResourceTable::entries(quint32 resId, WarningSink &warnings) const
{
    std::vector<ResEntry> out;
    // 0x7f020003 gives package 0x7f, type 0x02, entry 3.
    const quint32 packageId = resId >> 24;
    const quint32 typeId = (resId >> 16) & 0xff;
    const quint32 index = resId & 0xffff;
    const auto types = m_types.constFind((packageId << 8) | typeId);
    if (types == m_types.cend() || typeId == 0)
        return out;
    for (const TypeChunk &type : *types) {
        const std::optional<quint32> offset = entryOffset(type, index);
        if (!offset)
            continue;
        const ByteView &b = type.bytes;
        // The entry offset counts from entriesStart.
        const qint64 at = qint64(type.entriesStart) + *offset;
        auto broken = [&] {
            warnings.add(QStringLiteral("%1: entry of resource 0x%2 (%3) lies outside its chunk")
                             .arg(context)
                             .arg(resId, 8, 16, QLatin1Char('0'))
                             .arg(type.config.describe()));
        };
        // Every entry header is at least 8 bytes: size (u16), flags (u16), key (u32).
        if (!b.has(at, 8)) {
            broken();
            continue;
        }
        ResEntry entry;
        entry.config = type.config;
        const qint64 size = b.u16(at);
        const quint16 flags = b.u16(at + 2);
        // A compact entry is just these 8 bytes, the value's data in the last 4.
        if (flags & entryFlagCompact) {
            // Compact: the key in the size field, the data type in the top byte of the flags.
            entry.value.type = quint8(flags >> 8);
            entry.value.data = b.u32(at + 4);
        } else if (flags & entryFlagComplex) {
            // A bag header is 16 bytes (size, flags, key, parent, count); its items start at at +
            // size.
            if (size < 16 || !b.has(at, 16) || !b.has(at + size, 0)) {
                broken();
                continue;
            }
            entry.complex = true;
            entry.parent = b.u32(at + 8);
            qint64 count = b.u32(at + 12);
            const qint64 first = at + size;
            // Each item is 12 bytes: its name (u32), then a Res_value whose data type is at +7 and
            // data at +8.
            const qint64 room = (b.size() - first) / 12;
            if (count > room) {
                warnings.add(QStringLiteral("%1: bag of resource 0x%2 claims %3 items, room for "
                                            "%4; cut")
                                 .arg(context)
                                 .arg(resId, 8, 16, QLatin1Char('0'))
                                 .arg(count)
                                 .arg(room));
                count = room;
            }
            // Cut first to what fits, then to 4096, so a bag costs at most 4096 items.
            count = qMin(count, maxBagItems);
            entry.bag.reserve(count);
            for (qint64 i = 0; i < count; ++i) {
                const qint64 item = first + 12 * i;
                ResValue value;
                value.type = b.u8(item + 7);
                value.data = b.u32(item + 8);
                entry.bag.append({b.u32(item), value});
            }
        } else {
            // A plain entry's Res_value follows its header at at + size: 8 bytes, the data type at
            // +3 and data at +4.
            if (size < 8 || !b.has(at + size, 8)) {
                broken();
                continue;
            }
            entry.value.type = b.u8(at + size + 3);
            entry.value.data = b.u32(at + size + 4);
        }
        // One result per type chunk holding the index, so a resource in three configurations gives
        // three entries.
        out.push_back(std::move(entry));
    }
    return out;
}
