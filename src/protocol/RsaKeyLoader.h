#pragma once

#include "protocol/RsaKey.h"

#include <QRegularExpression>
#include <QString>
#include <optional>

// Reads the service key and the reply key from PEM text: multi-line with line feeds, run
// together on one line (as deployed), or a bare Base64 body without marker lines.
class RsaKeyLoader
{
public:
    RsaKeyLoader();

    // X.509 SubjectPublicKeyInfo, label "PUBLIC KEY".
    std::optional<RsaPublicKey> loadX509PEMPublicKey(const QString &pem) const;
    // PKCS#1 RSAPrivateKey, label "RSA PRIVATE KEY".
    std::optional<RsaPrivateKey> loadRSAPEMPrivateKey(const QString &pem) const;

private:
    // The DER bytes between the marker lines, or none when the markers or the Base64 are wrong.
    std::optional<QByteArray> derBody(const QString &pem, QStringView expectedOpening,
                                      QStringView expectedClosing) const;

    QRegularExpression m_openingLine;
    QRegularExpression m_closingLine;
};
