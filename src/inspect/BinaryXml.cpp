/*
 * Parses a compiled Android XML document into its string pool, its attribute resource-id map and a
 * flat list of start elements with their typed attributes. parse() reads the outer chunk, checks
 * that it is an XML document, then walks its child chunks once. A first string pool is kept, the
 * first non-empty resource map is kept, and each start element is appended with a depth and a
 * parent index taken from a stack that end elements pop. The accessors then resolve names through
 * the pool and attribute ids through the resource map, which is indexed by the same number as the
 * attribute's name string.
 */
#include "inspect/BinaryXml.h"

namespace {

// More elements than any real manifest or drawable holds.
constexpr qsizetype maxElements = 100000;
// The element stack is kept for parent links only; deeper nesting is still read.
constexpr qsizetype maxStack = 100000;

} // namespace

BinaryXml BinaryXml::parse(const QByteArray &bytes, const QString &context, WarningSink &warnings)
{
    BinaryXml xml;
    xml.m_bytes = bytes;
    xml.m_context = context;
    // The view is made over the copy stored in the result rather than over the caller's array.
    const ByteView all(xml.m_bytes);
    const std::optional<Chunk> document = readChunk(all, 0, context, warnings);
    if (!document)
        return xml;
    if (document->type != ResType::Xml) {
        warnings.add(QStringLiteral("%1: not a binary XML document (chunk type 0x%2)")
                         .arg(context)
                         .arg(document->type, 4, 16, QLatin1Char('0')));
        return xml;
    }
    bool havePool = false;
    std::vector<int> stack;
    forEachChunk(document->bytes, document->headerSize, context, warnings, [&](const Chunk &c) {
        const ByteView &b = c.bytes;
        switch (c.type) {
        case ResType::StringPool:
            if (havePool) {
                warnings.add(QStringLiteral("%1: a second string pool was ignored").arg(context));
                break;
            }
            havePool = true;
            xml.m_pool = StringPool::parse(c, context, warnings);
            break;
        case ResType::XmlResourceMap: {
            // Only the first non-empty map counts; later maps are ignored without a warning.
            if (!xml.m_resourceIds.empty())
                break;
            // Trailing bytes that do not fill an id are dropped: a chunk of 36 bytes with an
            // 8-byte header gives (36 - 8) / 4 = 7 ids.
            const qint64 count = (b.size() - c.headerSize) / 4;
            xml.m_resourceIds.reserve(size_t(count));
            for (qint64 i = 0; i < count; ++i)
                xml.m_resourceIds.push_back(b.u32(c.headerSize + 4 * i));
            break;
        }
        case ResType::XmlStartElement: {
            if (qsizetype(xml.m_elements.size()) >= maxElements) {
                warnings.add(QStringLiteral("%1: more than %2 elements; the rest was skipped")
                                 .arg(context)
                                 .arg(maxElements));
                // Returning false ends the chunk walk, so the elements already read are kept and
                // the rest of the document is not read.
                return false;
            }
            // Node header (line, comment) then the element: ns, name, attribute layout.
            const qint64 ext = c.headerSize;
            // The 20 bytes after the header hold ns, name, the attribute start, size and count,
            // and three further 16-bit fields that are not read here.
            if (c.headerSize < 16 || !b.has(ext, 20)) {
                warnings.add(
                    QStringLiteral("%1: element chunk at offset %2 is too short; reading stopped")
                        .arg(context)
                        .arg(c.offset));
                return false;
            }
            Element element;
            element.ns = b.u32(ext);
            element.name = b.u32(ext + 4);
            const qint64 attributeStart = b.u16(ext + 8);
            const qint64 attributeSize = b.u16(ext + 10);
            qint64 attributeCount = b.u16(ext + 12);
            // The attribute start is counted from the end of the node header, not from the start
            // of the chunk.
            const qint64 first = ext + attributeStart;
            // Each attribute reads up to byte 19 (the value's data at 16), so smaller records
            // cannot be read.
            if (attributeCount > 0 && attributeSize < 20) {
                warnings.add(
                    QStringLiteral("%1: element at offset %2 has attributes of %3 bytes; skipped")
                        .arg(context)
                        .arg(c.offset)
                        .arg(attributeSize));
                attributeCount = 0;
            }
            if (attributeCount > 0) {
                // The count is cut to what fits in the chunk: with 100 bytes, the first attribute
                // at 56 and records of 20 bytes, room is (100 - 56) / 20 = 2.
                const qint64 room = b.has(first, 0) ? (b.size() - first) / attributeSize : 0;
                if (attributeCount > room) {
                    warnings.add(QStringLiteral("%1: element at offset %2 claims %3 attributes, "
                                                "room for %4; cut")
                                     .arg(context)
                                     .arg(c.offset)
                                     .arg(attributeCount)
                                     .arg(room));
                    attributeCount = room;
                }
            }
            element.attributes.reserve(attributeCount);
            for (qint64 i = 0; i < attributeCount; ++i) {
                const qint64 at = first + i * attributeSize;
                Attribute attribute;
                attribute.ns = b.u32(at);
                attribute.name = b.u32(at + 4);
                attribute.rawValue = b.u32(at + 8);
                // Byte 15 is the value's type; bytes 12 to 14 of the record are not read.
                attribute.value.type = b.u8(at + 15);
                attribute.value.data = b.u32(at + 16);
                element.attributes.append(attribute);
            }
            // Below maxStack levels no further index is pushed, so deeper elements report depth
            // maxStack and the deepest pushed element as their parent.
            element.depth = int(qMin<size_t>(stack.size(), size_t(maxStack)));
            element.parent = stack.empty() ? -1 : stack.back();
            xml.m_elements.push_back(std::move(element));
            if (qsizetype(stack.size()) < maxStack)
                stack.push_back(int(xml.m_elements.size() - 1));
            break;
        }
        case ResType::XmlEndElement:
            if (!stack.empty())
                stack.pop_back();
            break;
        default:
            break;
        }
        return true;
    });
    // Without a pool m_valid stays false, so the elements read are kept but the document reports
    // itself invalid.
    if (!havePool) {
        warnings.add(QStringLiteral("%1: no string pool").arg(context));
        return xml;
    }
    xml.m_valid = xml.m_pool.isValid();
    const quint32 strings = xml.m_pool.count();
    // Out-of-range names are only reported; the elements stay, and elementName() gives an empty
    // string for them.
    for (const Element &e : xml.m_elements) {
        if (e.name >= strings)
            warnings.add(QStringLiteral("%1: an element name's string index %2 is out of range "
                                        "(%3 strings)")
                             .arg(context)
                             .arg(e.name)
                             .arg(strings));
        for (const Attribute &a : e.attributes) {
            if (a.name >= strings)
                warnings.add(QStringLiteral("%1: an attribute name's string index %2 is out of "
                                            "range (%3 strings)")
                                 .arg(context)
                                 .arg(a.name)
                                 .arg(strings));
        }
    }
    return xml;
}

QString BinaryXml::elementName(const Element &element) const
{
    return m_pool.at(element.name).value_or(QString());
}

quint32 BinaryXml::resourceId(const Attribute &attribute) const
{
    // The map is parallel to the first entries of the string pool, so a name index past its end
    // has no id.
    return attribute.name < m_resourceIds.size() ? m_resourceIds[attribute.name] : 0;
}

const BinaryXml::Attribute *BinaryXml::attribute(const Element &element, quint32 resId,
                                                 QLatin1StringView name) const
{
    if (resId != 0) {
        for (const Attribute &a : element.attributes) {
            if (resourceId(a) == resId)
                return &a;
        }
    }
    // The second pass skips attributes that have a resource id, so an attribute with an id never
    // matches by its plain name.
    for (const Attribute &a : element.attributes) {
        if (resourceId(a) == 0 && m_pool.at(a.name) == name)
            return &a;
    }
    return nullptr;
}
