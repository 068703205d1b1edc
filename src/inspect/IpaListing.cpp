#include "inspect/IpaListing.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

const QString payloadPrefix = QStringLiteral("Payload/");

// One member line of the short listing with decimal times:
// "-rw-r--r--  3.0 unx     1234 tx defN 20240102.030405 Payload/Demo.app/Info.plist".
// The name follows the time after exactly one space and may hold spaces of its own.
const QRegularExpression &memberLine()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\S+)\s+\d+\.\d+\s+\S+\s+(\d+)\s+\S+\s+\S+\s+\d{8}\.\d{6} (.+)$)"));
    return pattern;
}

} // namespace

QStringList IpaListing::listArguments(const QString &archivePath)
{
    // zipinfo mode, short format, decimal times: one line per member of the central directory.
    return {QStringLiteral("-Z"), QStringLiteral("-s"), QStringLiteral("-T"), archivePath};
}

QStringList IpaListing::extractArguments(const QString &archivePath, const QString &member,
                                         const QString &folder)
{
    // Paths are absolute and member names start with "Payload/": none can pass for an option.
    return {QStringLiteral("-q"),   QStringLiteral("-o"), archivePath,
            literalPattern(member), QStringLiteral("-d"), folder};
}

QString IpaListing::literalPattern(const QString &name)
{
    QString pattern;
    pattern.reserve(name.size() + 8);
    for (const QChar c : name) {
        if (c == u'[' || c == u'*' || c == u'?') {
            pattern += u'[';
            pattern += c;
            pattern += u']';
        } else if (c == u'\\') {
            pattern += QStringLiteral("\\\\");
        } else {
            pattern += c; // "]" outside a bracket expression is an ordinary character
        }
    }
    return pattern;
}

IpaListing IpaListing::parse(const QByteArray &output)
{
    IpaListing listing;
    qsizetype start = 0;
    while (start < output.size()) {
        qsizetype end = output.indexOf('\n', start);
        if (end < 0)
            end = output.size();
        const QString line = QString::fromUtf8(output.constData() + start, end - start);
        start = end + 1;

        const QRegularExpressionMatch match = memberLine().match(line);
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(3);
        const qint64 size = match.captured(2).toLongLong();
        const bool link = match.capturedView(1).startsWith(u'l');
        auto it = listing.m_members.find(name);
        if (it == listing.m_members.end()) {
            listing.m_order.append(name);
            it = listing.m_members.insert(name, Member{0, false, name.endsWith(u'/')});
        }
        it->size = std::max(it->size, size);
        it->link = it->link || link;
    }
    return listing;
}

bool IpaListing::hasPayload() const
{
    for (const QString &name : m_order) {
        if (name.startsWith(payloadPrefix))
            return true;
    }
    return false;
}

bool IpaListing::hasAbsoluteName() const
{
    for (const QString &name : m_order) {
        if (name.startsWith(u'/'))
            return true;
    }
    return false;
}

std::optional<QString> IpaListing::mainApp() const
{
    for (const QString &name : m_order) {
        if (!name.startsWith(payloadPrefix))
            continue;
        const qsizetype slash = name.indexOf(u'/', payloadPrefix.size());
        if (slash < 0) // a file or link directly inside Payload: no folder
            continue;
        const QString entry = name.mid(payloadPrefix.size(), slash - payloadPrefix.size());
        const qsizetype dot = entry.lastIndexOf(u'.');
        if (dot >= 0 && entry.mid(dot + 1).toLower() == QLatin1String("app"))
            return entry;
    }
    return std::nullopt;
}

std::optional<IpaListing::Member> IpaListing::file(const QString &name) const
{
    const auto it = m_members.constFind(name);
    if (it == m_members.cend() || it->folder)
        return std::nullopt;
    return *it;
}

bool IpaListing::isFolder(const QString &name) const
{
    const QString prefix = name + u'/';
    for (const QString &member : m_order) {
        if (member.startsWith(prefix))
            return true;
    }
    return false;
}
