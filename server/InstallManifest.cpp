/*
 * Checks the query of an install request and renders the over-the-air manifest property list for
 * it. hasValidSign() gates a request on its bundle identifier, its page set address and a
 * recomputed sign. installManifestXml() then concatenates fixed XML text with the small helpers
 * below, escaping each value taken from the request. The three asset addresses are the page set
 * address joined with fixed file names.
 */
#include "InstallManifest.h"

#include "protocol/Digest.h"
#include "protocol/PageSetContract.h"

#include <QUrl>

namespace {

using PageSetContract::kIosPackageFileName;
using PageSetContract::kLargeIconFileName;
using PageSetContract::kSmallIconFileName;

// An empty version would leave the install dialog blank; the page's manifest template uses
// "1.0" in that case too.
QString versionOrDefault(const QString &version)
{
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

// Builds one assets entry. Only the address is escaped, because the kind is one of the three fixed
// names installManifestXml() passes.
QString asset(const QString &kind, const QString &url)
{
    return QStringLiteral("        <dict>\n"
                          "          <key>kind</key>\n"
                          "          <string>%1</string>\n"
                          "          <key>url</key>\n"
                          "          <string>%2</string>\n"
                          "        </dict>\n")
        .arg(kind, PageSetContract::escapeXml(url));
}

// The address of one file of the page set.
QString fileAddress(const InstallRequest &request, QLatin1StringView fileName)
{
    return request.address + u'/' + fileName;
}

QString entry(const QString &key, const QString &value)
{
    return QStringLiteral("        <key>%1</key>\n"
                          "        <string>%2</string>\n")
        .arg(key, PageSetContract::escapeXml(value));
}

// The page set's base: an absolute http or https address with a host, as the page set builder
// forms it from the bucket's public domain.
bool isPageSetAddress(const QString &address)
{
    if (address.isEmpty())
        return false;
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty() &&
           address.mid(scheme.size(), 3) == u"://";
}

} // namespace

bool hasValidSign(const InstallRequest &request, const QString &suffix)
{
    // The cheap checks come first: an empty bundle identifier, or an address that is not a page
    // set base, is refused before the sign is computed.
    if (request.bundleId.isEmpty() || !isPageSetAddress(request.address))
        return false;
    const QString expected =
        PageSetContract::installSign(request.bundleId, request.address, suffix);
    return constantTimeEquals(expected.toLatin1(), request.sign.toUtf8());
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
        asset(QStringLiteral("software-package"), fileAddress(request, kIosPackageFileName)) +
        asset(QStringLiteral("display-image"), fileAddress(request, kSmallIconFileName)) +
        asset(QStringLiteral("full-size-image"), fileAddress(request, kLargeIconFileName)) +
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
    // Encoded as UTF-8 to match the encoding the XML declaration names.
    return xml.toUtf8();
}
