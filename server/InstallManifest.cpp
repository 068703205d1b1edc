#include "InstallManifest.h"

#include "protocol/Digest.h"

namespace {

// An empty version would leave the install dialog blank; the page's manifest template uses
// "1.0" in that case too.
QString versionOrDefault(const QString &version)
{
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

QString asset(const QString &kind, const QString &url)
{
    return QStringLiteral("        <dict>\n"
                          "          <key>kind</key>\n"
                          "          <string>%1</string>\n"
                          "          <key>url</key>\n"
                          "          <string>%2</string>\n"
                          "        </dict>\n")
        .arg(kind, xmlEscaped(url));
}

QString entry(const QString &key, const QString &value)
{
    return QStringLiteral("        <key>%1</key>\n"
                          "        <string>%2</string>\n")
        .arg(key, xmlEscaped(value));
}

} // namespace

bool hasValidSign(const InstallRequest &request, const QString &suffix)
{
    const QString expected = md5Hex((request.bundleId + request.address + suffix).toUtf8());
    return constantTimeEquals(expected.toLatin1(), request.sign.toUtf8());
}

QString xmlEscaped(QStringView text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            escaped += QStringLiteral("&amp;");
            break;
        case u'<':
            escaped += QStringLiteral("&lt;");
            break;
        case u'>':
            escaped += QStringLiteral("&gt;");
            break;
        case u'"':
            escaped += QStringLiteral("&quot;");
            break;
        case u'\'':
            escaped += QStringLiteral("&apos;");
            break;
        case u'\t':
        case u'\n':
        case u'\r':
            escaped += c;
            break;
        default:
            if (c.unicode() >= 0x20 && c.unicode() != 0xFFFE && c.unicode() != 0xFFFF)
                escaped += c;
        }
    }
    return escaped;
}

QByteArray installManifestXml(const InstallRequest &request)
{
    const QString xml =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "<dict>\n"
                       "  <key>items</key>\n"
                       "  <array>\n"
                       "    <dict>\n"
                       "      <key>assets</key>\n"
                       "      <array>\n") +
        asset(QStringLiteral("software-package"), request.address + QStringLiteral("/app520.ipa")) +
        asset(QStringLiteral("display-image"), request.address + QStringLiteral("/icon57.png")) +
        asset(QStringLiteral("full-size-image"), request.address + QStringLiteral("/icon512.png")) +
        QStringLiteral("      </array>\n"
                       "      <key>metadata</key>\n"
                       "      <dict>\n") +
        entry(QStringLiteral("bundle-identifier"), request.bundleId) +
        entry(QStringLiteral("bundle-version"), versionOrDefault(request.version)) +
        entry(QStringLiteral("kind"), QStringLiteral("software")) +
        entry(QStringLiteral("title"), request.title) +
        QStringLiteral("      </dict>\n"
                       "    </dict>\n"
                       "  </array>\n"
                       "</dict>\n"
                       "</plist>\n");
    return xml.toUtf8();
}
