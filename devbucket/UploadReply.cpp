/*
 * Builds the success reply of an upload and picks the content type to store. uploadReply either
 * returns {"hash","key"} or walks the returnBody template byte by byte. While walking it tracks
 * whether it is inside a JSON string, so each $(name) gets the form that position needs. variable
 * resolves names from UploadFacts, and extensionOf supplies ext, fprefix and the type lookup.
 */
#include "UploadReply.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");

// The extension with its dot, only if the dot is in the last path segment. "a/b.txt" gives ".txt",
// "a.d/b" gives nothing (dot 1 < slash 3), and "noext" gives nothing (-1 > -1 is false).
QString extensionOf(const QString &key)
{
    const qsizetype dot = key.lastIndexOf(u'.');
    const qsizetype slash = key.lastIndexOf(u'/');
    return dot > slash ? key.mid(dot) : QString();
}

std::optional<QJsonValue> variable(const UploadFacts &facts, const QString &name)
{
    if (name == QLatin1StringView("key"))
        return QJsonValue(facts.key);
    if (name == QLatin1StringView("etag") || name == QLatin1StringView("hash"))
        return QJsonValue(facts.hash);
    if (name == QLatin1StringView("fsize"))
        return QJsonValue(facts.fsize);
    if (name == QLatin1StringView("fname"))
        return QJsonValue(facts.fname);
    if (name == QLatin1StringView("mimeType"))
        return QJsonValue(facts.mimeType);
    if (name == QLatin1StringView("bucket"))
        return QJsonValue(facts.bucket);
    if (name == QLatin1StringView("ext"))
        return QJsonValue(extensionOf(facts.key));
    // fname without its extension: "photo.jpg" gives "photo".
    if (name == QLatin1StringView("fprefix"))
        return QJsonValue(facts.fname.left(facts.fname.size() - extensionOf(facts.fname).size()));
    // Built-in names win; any other name is looked up in customVars, whose keys carry the "x:"
    // prefix.
    if (const auto it = facts.customVars.constFind(name); it != facts.customVars.cend())
        return QJsonValue(*it);
    return std::nullopt;
}

// A value as JSON text: bare for numbers, quoted for strings.
QByteArray jsonText(const QJsonValue &value)
{
    // Wrapping the value in an array lets QJsonDocument write a lone value; the brackets are then
    // cut off.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The same value written inside a JSON string that is already open.
QByteArray insideString(const QJsonValue &value)
{
    const QByteArray text = jsonText(value);
    // A string loses its outer quotes but keeps its escapes: a"b becomes a\"b.
    return value.isString() ? text.mid(1, text.size() - 2) : text;
}

} // namespace

QByteArray uploadReply(const UploadFacts &facts, const QString *returnBody)
{
    if (!returnBody) {
        return QJsonDocument(QJsonObject{{QStringLiteral("hash"), facts.hash},
                                         {QStringLiteral("key"), facts.key}})
            .toJson(QJsonDocument::Compact);
    }
    // Scanned as UTF-8: the characters that matter are ASCII and never part of a longer one.
    const QByteArray text = returnBody->toUtf8();
    QByteArray reply;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // close is found only for "$(" followed by a later ")"; a "$(" with no ")" is copied as it
        // stands.
        const qsizetype close =
            c == '$' && text.mid(i + 1, 1) == "(" ? text.indexOf(')', i + 2) : -1;
        if (close > 0) {
            const auto value = variable(facts, QString::fromUtf8(text.mid(i + 2, close - i - 2)));
            // An unknown name vanishes inside a string and becomes null outside one.
            if (inString)
                reply += value ? insideString(*value) : QByteArray();
            else
                reply += value ? jsonText(*value) : QByteArrayLiteral("null");
            i = close;
            continue;
        }
        // An escaped pair is copied whole, so an escaped quote does not toggle inString.
        if (c == '\\' && inString && i + 1 < text.size()) {
            reply += text.mid(i, 2);
            ++i;
            continue;
        }
        if (c == '"')
            inString = !inString;
        reply += c;
    }
    return reply;
}

QString storedMimeType(const QString &key, const QString &given)
{
    // Any given type but application/octet-stream is kept as it is.
    if (!given.isEmpty() && given != kOctetStream)
        return given;
    static const QHash<QString, QString> byExtension{
        {QStringLiteral(".html"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral(".htm"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral(".plist"), QStringLiteral("text/xml")},
        {QStringLiteral(".xml"), QStringLiteral("text/xml")},
        {QStringLiteral(".png"), QStringLiteral("image/png")},
        {QStringLiteral(".jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral(".jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral(".gif"), QStringLiteral("image/gif")},
        {QStringLiteral(".svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral(".ico"), QStringLiteral("image/x-icon")},
        {QStringLiteral(".css"), QStringLiteral("text/css; charset=utf-8")},
        {QStringLiteral(".js"), QStringLiteral("application/javascript; charset=utf-8")},
        {QStringLiteral(".json"), QStringLiteral("application/json")},
        {QStringLiteral(".txt"), QStringLiteral("text/plain; charset=utf-8")},
        {QStringLiteral(".ipa"), kOctetStream},
        {QStringLiteral(".apk"), QStringLiteral("application/vnd.android.package-archive")},
        {QStringLiteral(".zip"), QStringLiteral("application/zip")}};
    // The extension is lowercased, so "A.PNG" gives image/png; an unlisted extension gives
    // application/octet-stream.
    return byExtension.value(extensionOf(key).toLower(), kOctetStream);
}
