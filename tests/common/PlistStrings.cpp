/*
 * Scans the XML with QXmlStreamReader and collects the text of every <string> element in document
 * order, wherever it sits; a parse error anywhere discards the strings already found.
 */
#include "PlistStrings.h"

#include <QXmlStreamReader>

std::optional<QStringList> plistStrings(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    QStringList strings;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement &&
            reader.name() == QLatin1String("string"))
            strings.append(reader.readElementText());
    }
    if (reader.hasError() || strings.isEmpty())
        return std::nullopt;
    return strings;
}
