#pragma once

#include "inspect/ResChunks.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The configuration a value applies to (ResTable_config), reduced to what picking a label or an
// icon needs.
struct ResConfig
{
    static constexpr quint16 densityAny = 0xfffe;
    static constexpr quint16 densityNone = 0xffff;

    QByteArray language; // "zh", lower case; empty for any
    QByteArray region;   // "CN", upper case; empty for any
    quint16 density = 0; // dpi; 0 unspecified, densityAny for anydpi, densityNone for nodpi
    quint16 sdkVersion = 0;
    bool otherQualifiers = false; // anything else set (orientation, night mode, screen size...)

    bool hasLocale() const { return !language.isEmpty() || !region.isEmpty(); }
    // "zh-rCN-xxxhdpi-v26" in the folder-name style, "default" when nothing is set.
    QString describe() const;
};

// One value of a resource in one configuration: a plain value, or a bag (style, array, plural)
// with its parent and its items.
struct ResEntry
{
    ResConfig config;
    bool complex = false;
    ResValue value;                          // plain entries
    quint32 parent = 0;                      // bags
    QList<std::pair<quint32, ResValue>> bag; // bags: (attribute or index, value)
};

// resources.arsc: the global string pool, the packages and their typed entries by
// configuration. Lookups read entries straight from the kept bytes, checking every offset.
class ResourceTable
{
public:
    // Reads bytes (kept by the object). isValid() is false, with warnings, when the table
    // header or its global string pool cannot be read.
    static ResourceTable parse(const QByteArray &bytes, WarningSink &warnings);

    bool isValid() const { return m_valid; }
    // A string of the global pool (the one Res_value strings index).
    std::optional<QString> string(quint32 index, WarningSink *warnings = nullptr) const
    {
        return m_strings.at(index, warnings);
    }
    // Every value resource id 0xPPTTEEEE has, one per configuration holding it, in table order.
    std::vector<ResEntry> entries(quint32 resId, WarningSink &warnings) const;

private:
    struct TypeChunk
    {
        ByteView bytes; // the whole chunk
        ResConfig config;
        quint8 flags = 0;
        quint16 headerSize = 0;
        quint32 entryCount = 0;
        quint32 entriesStart = 0;
    };

    void parsePackage(const Chunk &chunk, WarningSink &warnings);
    std::optional<quint32> entryOffset(const TypeChunk &type, quint32 index) const;

    QByteArray m_bytes;
    bool m_valid = false;
    StringPool m_strings;
    // (package id << 8 | type id) -> its type chunks, one per configuration.
    QHash<quint32, std::vector<TypeChunk>> m_types;
    qsizetype m_typeCount = 0;
};
