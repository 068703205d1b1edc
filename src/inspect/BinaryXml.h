#pragma once

#include "inspect/ResChunks.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

// Android's compiled XML (AndroidManifest.xml, res/**/*.xml in a package): its string pool, the
// resource ids of its attribute names, and its elements in document order with their typed
// attributes. Text and comments are skipped.
class BinaryXml
{
public:
    struct Attribute
    {
        quint32 ns = 0xffffffffu;
        quint32 name = 0xffffffffu;
        quint32 rawValue = 0xffffffffu; // string index of the text as written, or none
        ResValue value;
    };

    struct Element
    {
        quint32 ns = 0xffffffffu;
        quint32 name = 0xffffffffu;
        int depth = 0;   // 0 for the root
        int parent = -1; // index into elements(), -1 for a root
        QList<Attribute> attributes;
    };

    // Well-known attribute resource ids of the android namespace.
    static constexpr quint32 labelId = 0x01010001;
    static constexpr quint32 iconId = 0x01010002;
    static constexpr quint32 debuggableId = 0x0101000f;
    static constexpr quint32 drawableId = 0x01010199;
    static constexpr quint32 minSdkVersionId = 0x0101020c;
    static constexpr quint32 versionCodeId = 0x0101021b;
    static constexpr quint32 versionNameId = 0x0101021c;

    // Reads bytes (kept by the object). isValid() is false, with warnings naming context, when
    // there is no document chunk or no usable string pool; whatever else is broken ends the
    // element list early with a warning.
    static BinaryXml parse(const QByteArray &bytes, const QString &context, WarningSink &warnings);

    bool isValid() const { return m_valid; }
    const std::vector<Element> &elements() const { return m_elements; }
    // The string at index of the document's pool, none when out of range.
    std::optional<QString> string(quint32 index, WarningSink *warnings = nullptr) const
    {
        return m_pool.at(index, warnings);
    }
    QString elementName(const Element &element) const;
    // The resource id of an attribute's name, 0 when the resource map has none.
    quint32 resourceId(const Attribute &attribute) const;
    // The attribute with resource id resId (when not 0) or, failing that, one without a
    // resource id whose name is name.
    const Attribute *attribute(const Element &element, quint32 resId, QLatin1StringView name) const;

private:
    QByteArray m_bytes;
    QString m_context;
    bool m_valid = false;
    StringPool m_pool;
    std::vector<quint32> m_resourceIds;
    std::vector<Element> m_elements;
};
