/*
 * Turns property-list bytes, binary or XML, into Qt values. readDictionary first rejects empty or
 * oversized input and counts the arrays, sets and dictionaries without parsing, so the library
 * never builds a tree deep enough to exhaust the stack. It then has the library parse the bytes
 * and converts the tree with toVariant, which recurses once per level. describe formats the
 * resulting values as text, and a process-wide counter records every read.
 */
#include "inspect/InfoPlist.h"

#include <QDateTime>
#include <QStringList>
#include <QTimeZone>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include <plist/plist.h>

namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceDateSecs = 978307200;
// Deeper nesting marks a hostile file; the walk below recurses once per level.
constexpr int maxDepth = 256;

// Counts every readDictionary call, rejected input included; atomic so concurrent calls each
// count.
std::atomic<quint64> dictionaryReadCount{0};

// Lets PlistPtr free the parsed tree on every return path.
struct PlistDeleter
{
    void operator()(void *node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies a library-allocated string and frees the original.
QString takeString(char *text)
{
    const QString result = QString::fromUtf8(text);
    free(text);
    return result;
}

// Converts one node; false when the tree is nested deeper than maxDepth.
bool toVariant(plist_t node, int depth, QVariant &out)
{
    // The root is depth 0, so a 258th nested level fails the whole conversion, not just that
    // branch.
    if (depth > maxDepth)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out = value != 0;
        return true;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The bits are reinterpreted, so a stored 2^64-1 reads as -1.
        out = static_cast<qint64>(value); // the library keeps signed values in the same bits
        return true;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        out = value;
        return true;
    }
    case PLIST_STRING: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        out = takeString(text);
        return true;
    }
    case PLIST_DATE: {
        int32_t secs = 0;
        int32_t usecs = 0;
        plist_get_date_val(node, &secs, &usecs);
        // Example: secs 86400 and usecs 1500 give 2001-01-02 00:00:00.001 UTC; the integer
        // division drops the sub-millisecond part.
        out = QDateTime::fromSecsSinceEpoch(referenceDateSecs + secs, QTimeZone::utc())
                  .addMSecs(usecs / 1000);
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *bytes = plist_get_data_ptr(node, &length);
        // Copies the bytes, since the node is freed when the root goes.
        out = QByteArray(bytes, static_cast<qsizetype>(length));
        return true;
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        out = static_cast<quint64>(value);
        return true;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            QVariant item;
            if (!toVariant(plist_array_get_item(node, i), depth + 1, item))
                return false;
            list.append(item);
        }
        out = list;
        return true;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // The iterator reports the end with a null key.
            if (!key)
                break;
            const QString name = takeString(key);
            QVariant item;
            // A missing value or a too-deep child fails the whole dictionary; the iterator is
            // freed on both exits.
            if (!value || !toVariant(value, depth + 1, item)) {
                free(it);
                return false;
            }
            map.insert(name, item);
        }
        free(it);
        out = map;
        return true;
    }
    // Other node types become an invalid QVariant without failing the read.
    default:
        out = QVariant();
        return true;
    }
}

// A big-endian unsigned number of size bytes at offset, or none when it does not fit.
std::optional<quint64> bigEndian(QByteArrayView bytes, qsizetype offset, int size)
{
    // Example: 10 bytes, offset 3, size 8 gives 3 > 2, so none.
    if (size < 1 || size > 8 || offset < 0 || offset > bytes.size() - size)
        return std::nullopt;
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[offset + i]);
    return value;
}

// How many arrays, sets and dictionaries a property list holds, counted before the library
// parses it; none for a binary list whose trailer or offset table is broken (the library
// refuses it too). An XML list is counted by its opening tags: over-counting (a "<dict" in a
// comment) only makes the limit stricter.
std::optional<qsizetype> containerCount(QByteArrayView bytes)
{
    // Anything not starting with the binary magic is counted as XML.
    if (!bytes.startsWith("bplist00"))
        return bytes.count("<dict") + bytes.count("<array");
    constexpr qsizetype trailerSize = 32;
    const qsizetype trailer = bytes.size() - trailerSize;
    // The 32-byte trailer needs the 8-byte header before it, so a binary list under 40 bytes is
    // refused.
    if (trailer < 8)
        return std::nullopt;
    // Trailer layout: byte 6 is the width of each offset-table entry, bytes 8-15 the object count
    // and bytes 24-31 the table's start.
    const int offsetSize = quint8(bytes[trailer + 6]);
    const std::optional<quint64> objects = bigEndian(bytes, trailer + 8, 8);
    const std::optional<quint64> table = bigEndian(bytes, trailer + 24, 8);
    // Every object takes at least one byte, so a count beyond the file size is broken, as is a
    // table starting inside the trailer.
    if (!objects || !table || offsetSize < 1 || offsetSize > 8 ||
        *objects > quint64(bytes.size()) || *table > quint64(trailer))
        return std::nullopt;
    qsizetype containers = 0;
    for (quint64 object = 0; object < *objects; ++object) {
        const std::optional<quint64> offset =
            bigEndian(bytes, qsizetype(*table + object * quint64(offsetSize)), offsetSize);
        if (!offset || *offset >= quint64(trailer))
            return std::nullopt;
        // The high nibble of an object's marker byte gives its type: 0xA array, 0xC set, 0xD
        // dictionary.
        const quint8 marker = quint8(bytes[qsizetype(*offset)]) & 0xF0;
        if (marker == 0xA0 || marker == 0xC0 || marker == 0xD0)
            ++containers;
    }
    return containers;
}

} // namespace

namespace InfoPlist {

QVariantMap readDictionary(const QByteArray &bytes)
{
    ++dictionaryReadCount;
    if (bytes.isEmpty() || bytes.size() > maxFileBytes)
        return {};
    // Counted before parsing, so an over-limit file never reaches the library.
    const std::optional<qsizetype> containers = containerCount(bytes);
    if (!containers || *containers > maxContainers)
        return {};

    // parsed starts null, so a parse that stores nothing is caught by the root check below.
    plist_t parsed = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
    const PlistPtr root(parsed);
    QVariant value;
    // A root that is not a dictionary, such as an array, yields an empty map.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT || !toVariant(root.get(), 0, value))
        return {};
    return value.toMap();
}

quint64 dictionaryReads()
{
    return dictionaryReadCount.load();
}

QString describe(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return QStringLiteral("(null)");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
        // Shortest text that reads back as the same double: 0.5 gives "0.5".
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
    case QMetaType::QByteArray:
        // Bytes 0x01 0xAB give "<01 ab>".
        return QLatin1Char('<') + QString::fromLatin1(value.toByteArray().toHex(' ')) +
               QLatin1Char('>');
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant &item : value.toList())
            items.append(describe(item));
        return QLatin1Char('(') + items.join(QLatin1String(", ")) + QLatin1Char(')');
    }
    case QMetaType::QVariantMap: {
        QString text = QStringLiteral("{");
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            text += it.key() + QLatin1String(" = ") + describe(it.value()) + QLatin1String("; ");
        return text + QLatin1Char('}');
    }
    default:
        // Strings and integers use QVariant's own text.
        return value.toString();
    }
}

} // namespace InfoPlist
