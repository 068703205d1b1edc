/*
 * Builds and recognises the names a page set goes by, and escapes the text placed in its pages.
 * Folder names and object keys are built from a ten-digit stamp and recognised by checking that
 * stamp; stampOfKey also parses it back to seconds. The install address joins percent-encoded
 * parameters with an MD5 sign over the raw values, and both escapers share one pass that differs
 * by markup kind.
 */
#include "protocol/PageSetContract.h"

#include "protocol/Digest.h"

#include <QDateTime>
#include <QUrl>

#include <limits>

namespace PageSetContract {

namespace {

enum class Markup
{
    Html,
    Xml
};

// Optional white space and sign, then digits; saturates instead of overflowing.
qint64 leadingInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - u'0';
        // The check comes before multiplying: value * 10 + digit would pass kMax exactly when
        // value > (kMax - digit) / 10. Twenty nines therefore stop at kMax instead of wrapping,
        // and a leading "-" then gives -kMax.
        if (value > (kMax - digit) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool isAsciiDigit(QChar c)
{
    // Only '0' to '9' count; digits from other scripts do not make a stamp.
    return c >= u'0' && c <= u'9';
}

QString percentEncoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// One escaping for both kinds of document; they differ only in the apostrophe's entity and in
// whether white-space controls must be written as references to survive a parser.
QString escaped(QStringView text, Markup markup)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case u'&':
            out += QLatin1StringView("&amp;");
            continue;
        case u'<':
            out += QLatin1StringView("&lt;");
            continue;
        case u'>':
            out += QLatin1StringView("&gt;");
            continue;
        case u'"':
            out += QLatin1StringView("&quot;");
            continue;
        case u'\'':
            out += markup == Markup::Xml ? QLatin1StringView("&apos;") : QLatin1StringView("&#39;");
            continue;
        case u'\t':
        case u'\n':
        case u'\r':
            // An XML parser turns a raw carriage return into a line feed, and any of the three
            // into a space inside an attribute; a reference keeps them as they are.
            if (markup == Markup::Xml)
                out += QStringLiteral("&#%1;").arg(c.unicode());
            else
                out += c;
            continue;
        case 0xFFFE:
        case 0xFFFF:
            continue;
        default:
            break;
        }
        // Only characters that no case above took get here, so the remaining C0 controls (below
        // 0x20) are dropped; tab, line feed and carriage return have already continued.
        if (c.unicode() < 0x20)
            continue;
        // A high surrogate followed by a low one is copied as a pair and the index skips the low
        // half, so only lone halves reach the drop below.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
            continue;
        }
        if (c.isSurrogate())
            continue; // unpaired
        out += c;
    }
    return out;
}

} // namespace

bool isStamp(QStringView text)
{
    if (text.size() != kStampDigits)
        return false;
    for (const QChar c : text) {
        if (!isAsciiDigit(c))
            return false;
    }
    return true;
}

QString stampOf(qint64 secondsSinceEpoch)
{
    return QString::number(secondsSinceEpoch);
}

QString stampNow()
{
    return stampOf(QDateTime::currentSecsSinceEpoch());
}

QString shownDate(QStringView stamp)
{
    // Text with no leading number reads as 0 and shows the epoch in local time. Trailing
    // non-digits are ignored, so "1712345678abc" shows the same date as its digits.
    return QDateTime::fromSecsSinceEpoch(leadingInteger(stamp))
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString folderName(QStringView stamp)
{
    return kFolderPrefix + stamp.toString();
}

bool isPageSetFolderName(QStringView name)
{
    // Everything after the prefix must be one whole stamp, so characters after the ten digits also
    // refuse the name.
    return name.startsWith(kFolderPrefix) && isStamp(name.sliced(kFolderPrefix.size()));
}

QString objectKey(const QString &stamp, const QString &fileName)
{
    return stamp + u'/' + fileName;
}

std::optional<qint64> stampOfKey(QStringView key)
{
    // The stamp must be followed by "/", so a bare stamp such as "1712345678" (size 10) is not a
    // key.
    if (key.size() <= kStampDigits || key.at(kStampDigits) != u'/' ||
        !isStamp(key.first(kStampDigits)))
        return std::nullopt;
    qint64 stamp = 0;
    // Ten digits are at most 9999999999, far below the qint64 limit, so this cannot overflow;
    // "1712345678/i.html" gives 1712345678.
    for (const QChar c : key.first(kStampDigits))
        stamp = stamp * 10 + (c.unicode() - u'0');
    return stamp;
}

bool isPageSetKey(QStringView key)
{
    return stampOfKey(key).has_value();
}

QString installSign(const QString &bundleId, const QString &httpBase, const QString &suffix)
{
    return md5Hex((bundleId + httpBase + suffix).toUtf8());
}

QString installServiceAddress(const QString &baseUrl, const QString &productName,
                              const QString &bundleId, const QString &version,
                              const QString &httpBase, const QString &signSuffix)
{
    // The sign is a hex digest and needs no encoding. Every other value goes through
    // QUrl::toPercentEncoding, while installSign receives the values before encoding.
    return baseUrl + kInstallServicePath + QStringLiteral("?ipaTitle=") +
           percentEncoded(productName) + QStringLiteral("&ipaBundleId=") +
           percentEncoded(bundleId) + QStringLiteral("&ipaVersion=") + percentEncoded(version) +
           QStringLiteral("&ipaAddress=") + percentEncoded(httpBase) + QStringLiteral("&sign=") +
           installSign(bundleId, httpBase, signSuffix);
}

QString escapeHtml(QStringView text)
{
    return escaped(text, Markup::Html);
}

QString escapeXml(QStringView text)
{
    return escaped(text, Markup::Xml);
}

} // namespace PageSetContract
