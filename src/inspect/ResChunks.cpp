/*
 * Implements the bounds-checked readers for Android resource chunks: a deduplicating, capped
 * warning list, a byte window that reads zero outside itself, chunk header checks, lazy string
 * pool decoding and text cleaning. readChunk checks a header against its parent and returns a view
 * clipped to the parent's end. StringPool::parse reads a pool's header once; at() then looks up a
 * string's offset, decodes it through decode() and caches the result by byte position. The decode
 * budget is mutable state shared by every lookup on one pool: once it is spent, new positions fail
 * to decode, while cached ones still return.
 */
#include "inspect/ResChunks.h"

#include <QtEndian>

void WarningSink::add(const QString &line)
{
    // Duplicates are dropped before the cap is checked, so a repeated line never adds to
    // m_dropped.
    if (m_seen.contains(line))
        return;
    // A distinct line past the cap of 40 only bumps m_dropped and is not put in m_seen, so each
    // repeat of it counts again.
    if (m_lines.size() >= maxLines) {
        ++m_dropped;
        return;
    }
    m_seen.insert(line);
    m_lines.append(line);
}

QStringList WarningSink::lines() const
{
    QStringList out = m_lines;
    // The summary line goes only on the returned copy, so m_lines stays at 40 or fewer however
    // often lines() is called.
    if (m_dropped > 0)
        out.append(QStringLiteral("%1 more warnings not shown").arg(m_dropped));
    return out;
}

quint8 ByteView::u8(qint64 offset) const
{
    // A read out of range gives 0, not a failure; callers that must tell a real zero from missing
    // bytes call has() first.
    return has(offset, 1) ? static_cast<quint8>(m_data[offset]) : 0;
}

quint16 ByteView::u16(qint64 offset) const
{
    return has(offset, 2) ? qFromLittleEndian<quint16>(m_data.data() + offset) : 0;
}

quint32 ByteView::u32(qint64 offset) const
{
    return has(offset, 4) ? qFromLittleEndian<quint32>(m_data.data() + offset) : 0;
}

ByteView ByteView::mid(qint64 offset, qint64 length) const
{
    if (offset < 0 || offset > size() || length < 0)
        return ByteView();
    // The length is clipped to what remains: on a 100-byte view, mid(90, 20) has 10 bytes, and
    // mid(100, 5) is empty.
    return ByteView(m_data.sliced(offset, qMin(length, size() - offset)));
}

std::optional<Chunk> readChunk(ByteView parent, qint64 offset, const QString &context,
                               WarningSink &warnings)
{
    // The 8 bytes are type (u16), header size (u16) and total size (u32), little-endian.
    if (!parent.has(offset, 8)) {
        warnings.add(QStringLiteral("%1: a chunk header at offset %2 runs past the end")
                         .arg(context)
                         .arg(offset));
        return std::nullopt;
    }
    Chunk chunk;
    chunk.type = parent.u16(offset);
    chunk.headerSize = parent.u16(offset + 2);
    chunk.size = parent.u32(offset + 4);
    chunk.offset = offset;
    // A header of at least 8 and a size no smaller than it make forEachChunk advance by at least 8
    // bytes each step.
    if (chunk.headerSize < 8 || chunk.size < chunk.headerSize) {
        warnings.add(QStringLiteral("%1: chunk of type 0x%2 at offset %3 has a broken size "
                                    "(header %4, chunk %5); reading stopped")
                         .arg(context)
                         .arg(chunk.type, 4, 16, QLatin1Char('0'))
                         .arg(offset)
                         .arg(chunk.headerSize)
                         .arg(chunk.size));
        return std::nullopt;
    }
    if (!parent.has(offset, chunk.headerSize)) {
        warnings.add(QStringLiteral("%1: the header of the chunk at offset %2 runs past the end")
                         .arg(context)
                         .arg(offset));
        return std::nullopt;
    }
    if (!parent.has(offset, chunk.size)) {
        warnings.add(QStringLiteral("%1: chunk of type 0x%2 at offset %3 runs past the end "
                                    "(truncated); read as far as it goes")
                         .arg(context)
                         .arg(chunk.type, 4, 16, QLatin1Char('0'))
                         .arg(offset));
        chunk.clipped = true;
    }
    // mid clips to the parent, so for a clipped chunk bytes.size() is smaller than size.
    chunk.bytes = parent.mid(offset, chunk.size);
    return chunk;
}

StringPool StringPool::parse(const Chunk &chunk, const QString &context, WarningSink &warnings)
{
    StringPool pool;
    pool.m_bytes = chunk.bytes;
    pool.m_context = context;
    const ByteView &b = chunk.bytes;
    // 28 bytes is the 8-byte chunk header plus five u32 fields at 8 to 24: count, styleCount,
    // flags, stringsStart, stylesStart.
    if (chunk.headerSize < 28) {
        warnings.add(QStringLiteral("%1: string pool header too short").arg(context));
        return pool;
    }
    quint32 count = b.u32(8);
    quint32 styleCount = b.u32(12);
    const quint32 flags = b.u32(16);
    const qint64 stringsStart = b.u32(20);
    const qint64 stylesStart = b.u32(24);
    // Each string or style offset takes 4 bytes after the header: a 128-byte chunk with a 28-byte
    // header has room for 25, so a claim of 1000 strings becomes 25.
    const qint64 room = (b.size() - chunk.headerSize) / 4;
    if (qint64(count) > room) {
        warnings.add(QStringLiteral("%1: string pool claims %2 strings, room for %3; cut")
                         .arg(context)
                         .arg(count)
                         .arg(room));
        count = quint32(room);
    }
    if (qint64(styleCount) > room - count)
        styleCount = quint32(room - count);
    pool.m_utf8 = (flags & 0x100) != 0;
    pool.m_count = count;
    pool.m_offsetsAt = chunk.headerSize;
    pool.m_stringsStart = stringsStart;
    pool.m_stringsEnd = b.size();
    // Style data bounds the strings only when there are styles and they start after the strings;
    // otherwise strings may run to the chunk's end.
    if (styleCount > 0 && stylesStart > stringsStart && stylesStart <= b.size())
        pool.m_stringsEnd = stylesStart;
    // Checked only when there are strings, so an empty pool with a bad data offset is still valid.
    if (count > 0 && (stringsStart < chunk.headerSize || stringsStart >= b.size())) {
        warnings.add(QStringLiteral("%1: string data offset %2 lies outside the string pool")
                         .arg(context)
                         .arg(stringsStart));
        pool.m_count = 0;
        return pool;
    }
    // Enough for every string several times over, whatever the offsets say.
    pool.m_budget = 4 * b.size() + 65536;
    pool.m_valid = true;
    return pool;
}

std::optional<QString> StringPool::at(quint32 index, WarningSink *warnings) const
{
    // 0xffffffff is the index meaning no string, so it fails without a warning.
    if (!m_valid || index >= m_count) {
        if (warnings && index != 0xffffffffu)
            warnings->add(QStringLiteral("%1: string index %2 out of range (%3 strings)")
                              .arg(m_context)
                              .arg(index)
                              .arg(m_count));
        return std::nullopt;
    }
    // The offset table holds positions relative to stringsStart; the cache is keyed by position,
    // so indices sharing one position decode once.
    const qint64 pos = m_stringsStart + m_bytes.u32(m_offsetsAt + 4 * qint64(index));
    if (const auto hit = m_cache.constFind(pos); hit != m_cache.cend())
        return hit.value();
    std::optional<QString> text = decode(pos);
    if (!text && warnings)
        warnings->add(QStringLiteral("%1: string %2 is damaged or lies outside the pool")
                          .arg(m_context)
                          .arg(index));
    // Failures are cached too, so a broken string is not decoded again.
    m_cache.insert(pos, text);
    return text;
}

std::optional<QString> StringPool::decode(qint64 pos) const
{
    if (pos < m_stringsStart || pos >= m_stringsEnd)
        return std::nullopt;
    // Cutting the view at m_stringsEnd keeps a string from running into style data.
    const ByteView data = m_bytes.mid(0, m_stringsEnd);
    if (m_utf8) {
        // Two lengths, each in one byte or, with its top bit set, two: UTF-16 units, then bytes.
        qint64 p = pos;
        auto length = [&](qint64 &value) {
            if (!data.has(p, 1))
                return false;
            value = data.u8(p++);
            if (value & 0x80) {
                if (!data.has(p, 1))
                    return false;
                // Bytes 0x81 0x02 give (0x01 << 8) | 0x02 = 258.
                value = ((value & 0x7f) << 8) | data.u8(p++);
            }
            return true;
        };
        qint64 units = 0;
        qint64 bytes = 0;
        // The UTF-16 unit count is read only to get past it; the byte count decides what is
        // decoded.
        if (!length(units) || !length(bytes) || !data.has(p, bytes))
            return std::nullopt;
        // Once the budget is spent, every position not yet cached fails.
        if (bytes > m_budget)
            return std::nullopt;
        m_budget -= bytes;
        return QString::fromUtf8(data.raw().sliced(p, bytes));
    }
    // UTF-16: a length in one unit or, with its top bit set, two; then that many units.
    if (!data.has(pos, 2))
        return std::nullopt;
    qint64 units = data.u16(pos);
    qint64 p = pos + 2;
    if (units & 0x8000) {
        if (!data.has(p, 2))
            return std::nullopt;
        // Units 0x8001 0x0002 give (1 << 16) | 2 = 65538 characters.
        units = ((units & 0x7fff) << 16) | data.u16(p);
        p += 2;
    }
    if (units > (data.size() - p) / 2 || 2 * units > m_budget)
        return std::nullopt;
    m_budget -= 2 * units;
    QString text(units, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    // Units are copied as stored, unpaired surrogates included; ResText::clean replaces them.
    for (qint64 i = 0; i < units; ++i)
        out[i] = data.u16(p + 2 * i);
    return text;
}

namespace ResText {

QString clean(const QString &text, bool *stripped, bool *cut)
{
    QString out;
    out.reserve(qMin(text.size(), maxLength));
    bool dropped = false;
    bool longer = false;
    const qsizetype n = text.size();
    // The loop stops at the first character that would not fit, so cut means more kept text
    // followed.
    for (qsizetype i = 0; i < n && !longer; ++i) {
        const char16_t c = text.at(i).unicode();
        // Dropped characters do not count toward maxLength.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
            dropped = true;
            continue;
        }
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < n &&
                          QChar::isLowSurrogate(text.at(i + 1).unicode());
        // A pair goes in whole or not at all: with 999 characters kept, a pair needs 2 and ends
        // the loop although one slot is left.
        if (out.size() + (pair ? 2 : 1) > maxLength) {
            longer = true;
        } else if (pair) {
            out.append(text.at(i));
            out.append(text.at(++i));
        } else if (QChar::isSurrogate(c)) {
            out.append(QChar(QChar::ReplacementCharacter));
            dropped = true;
        } else {
            out.append(QChar(c));
        }
    }
    if (stripped)
        *stripped = dropped;
    if (cut)
        *cut = longer;
    // Trimming comes after the cut, so the result can be shorter than maxLength with cut true, and
    // trimmed space is not reported in stripped.
    return out.trimmed();
}

} // namespace ResText
