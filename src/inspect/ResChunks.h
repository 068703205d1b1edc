#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The building blocks shared by Android's binary XML and its resource table: bounds-checked
// little-endian reads, chunk headers, string pools, and the warning list a read collects.

// One line per problem, deduplicated and capped, so a hostile file cannot flood the log.
class WarningSink
{
public:
    void add(const QString &line);
    // The lines, with a last one telling how many more were dropped.
    QStringList lines() const;
    bool isEmpty() const { return m_lines.isEmpty(); }

private:
    static constexpr int maxLines = 40;
    QStringList m_lines;
    QSet<QString> m_seen;
    int m_dropped = 0;
};

// A window on bytes that answers reads outside it with zero; has() tells whether a range fits.
class ByteView
{
public:
    ByteView() = default;
    explicit ByteView(QByteArrayView data)
        : m_data(data)
    {
    }

    qint64 size() const { return m_data.size(); }
    bool has(qint64 offset, qint64 length) const
    {
        return offset >= 0 && length >= 0 && offset <= size() && length <= size() - offset;
    }
    quint8 u8(qint64 offset) const;
    quint16 u16(qint64 offset) const;
    quint32 u32(qint64 offset) const;
    // The part [offset, offset + length) clipped to this view.
    ByteView mid(qint64 offset, qint64 length) const;
    QByteArrayView raw() const { return m_data; }

private:
    QByteArrayView m_data;
};

namespace ResType {
constexpr quint16 StringPool = 0x0001;
constexpr quint16 Table = 0x0002;
constexpr quint16 Xml = 0x0003;
constexpr quint16 XmlStartNamespace = 0x0100;
constexpr quint16 XmlEndNamespace = 0x0101;
constexpr quint16 XmlStartElement = 0x0102;
constexpr quint16 XmlEndElement = 0x0103;
constexpr quint16 XmlResourceMap = 0x0180;
constexpr quint16 TablePackage = 0x0200;
constexpr quint16 TableType = 0x0201;
constexpr quint16 TableTypeSpec = 0x0202;
} // namespace ResType

// A typed value (Res_value): its data type and 32 bits of data.
struct ResValue
{
    enum Type : quint8
    {
        Null = 0x00,
        Reference = 0x01,
        Attribute = 0x02,
        String = 0x03,
        Float = 0x04,
        Dimension = 0x05,
        Fraction = 0x06,
        DynamicReference = 0x07,
        DynamicAttribute = 0x08,
        IntDec = 0x10,
        IntHex = 0x11,
        IntBoolean = 0x12,
        ColorArgb8 = 0x1c,
        ColorRgb8 = 0x1d,
        ColorArgb4 = 0x1e,
        ColorRgb4 = 0x1f,
    };

    quint8 type = Null;
    quint32 data = 0;

    bool isReference() const { return type == Reference || type == DynamicReference; }
    bool isColor() const { return type >= ColorArgb8 && type <= ColorRgb4; }
    bool isInteger() const { return type == IntDec || type == IntHex; }
};

// A chunk header read inside its parent. bytes covers the chunk, cut at the parent's end when
// the chunk claims more (clipped is then true).
struct Chunk
{
    quint16 type = 0;
    quint16 headerSize = 0;
    quint32 size = 0;
    qint64 offset = 0; // in the parent
    bool clipped = false;
    ByteView bytes;
};

// The chunk at offset in parent; none, with a warning naming context, when its header is
// broken (shorter than 8 bytes, a size smaller than its header, a header past the end).
std::optional<Chunk> readChunk(ByteView parent, qint64 offset, const QString &context,
                               WarningSink &warnings);

// Calls visit(chunk) for each chunk of parent from offset on, in order, until the end, a broken
// header or a clipped chunk. Every step moves forward by at least 8 bytes, so it always ends.
// visit returns false to stop early.
template <typename Visit>
void forEachChunk(ByteView parent, qint64 offset, const QString &context, WarningSink &warnings,
                  Visit &&visit)
{
    qint64 pos = offset;
    while (pos < parent.size()) {
        const std::optional<Chunk> chunk = readChunk(parent, pos, context, warnings);
        if (!chunk)
            return;
        if (!visit(*chunk) || chunk->clipped)
            return;
        pos += chunk->size;
    }
}

// A string pool chunk (ResStringPool): UTF-8 or UTF-16 strings, each decoded once on demand.
// Decoding is budgeted in proportion to the pool's size, so offsets that make many strings
// overlap cannot make lookups cost more than a few passes over the pool.
class StringPool
{
public:
    StringPool() = default;
    // Reads the pool's header; counts that do not fit the chunk are cut to what does.
    static StringPool parse(const Chunk &chunk, const QString &context, WarningSink &warnings);

    bool isValid() const { return m_valid; }
    quint32 count() const { return m_count; }
    bool isUtf8() const { return m_utf8; }
    // The string at index; none when the index or its offset is out of range or the bytes are
    // broken (first failure of each kind warned about through warnings, when given).
    std::optional<QString> at(quint32 index, WarningSink *warnings = nullptr) const;

private:
    std::optional<QString> decode(qint64 pos) const;

    ByteView m_bytes;
    QString m_context;
    bool m_valid = false;
    bool m_utf8 = false;
    quint32 m_count = 0;
    qint64 m_offsetsAt = 0;
    qint64 m_stringsStart = 0;
    qint64 m_stringsEnd = 0;
    mutable qint64 m_budget = 0;
    mutable QHash<qint64, std::optional<QString>> m_cache;
};

namespace ResText {
// Characters kept out of any text a package gives: C0 and C1 controls, DEL, line and paragraph
// separators; unpaired surrogates become U+FFFD; surrounding white space is trimmed. At most
// maxLength characters are kept. stripped tells whether characters were dropped or replaced,
// cut whether the text was longer.
constexpr qsizetype maxLength = 1000;
QString clean(const QString &text, bool *stripped = nullptr, bool *cut = nullptr);
} // namespace ResText
