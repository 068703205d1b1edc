#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// The install service: the over-the-air manifest a phone fetches for a page set that has no
// manifest of its own on an https domain.

// The query of GET /plist/install.php.
struct InstallRequest
{
    QString title;    // ipaTitle
    QString bundleId; // ipaBundleId
    QString version;  // ipaVersion
    QString address;  // ipaAddress: the page set's http base, without a closing "/"
    QString sign;     // PageSetContract::installSign(bundleId, address, suffix)
};

// Whether the request is one to answer with a manifest: it names a bundle identifier (not
// empty), its address is an absolute http or https address with a host, and its sign, recomputed
// with the shared suffix, matches (compared in constant time). Any other request is refused.
bool hasValidSign(const InstallRequest &request, const QString &suffix);

// The manifest property list (UTF-8 XML), every value escaped as the page set builder escapes
// the manifests it writes (PageSetContract::escapeXml).
QByteArray installManifestXml(const InstallRequest &request);
