#pragma once

#include "protocol/RsaKey.h"

#include <QList>
#include <QObject>
#include <optional>
#include <utility>

// One program for the wire formats; the slots live in the *Tests.cpp file of their topic.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Base64Tests.cpp
    void encodesStandardBase64_data();
    void encodesStandardBase64();
    void decodesBase64Strictly_data();
    void decodesBase64Strictly();
    void encodesUrlSafeForms();
    void decodesUrlSafeForms_data();
    void decodesUrlSafeForms();
    void base64RoundTrips();

    // RsaTests.cpp
    void loadsPublicKey_data();
    void loadsPublicKey();
    void loadsPrivateKey_data();
    void loadsPrivateKey();
    void generatedKeysExportDeployableOneLinePem();
    void roundTripsAnyLength_data();
    void roundTripsAnyLength();
    void refusesUndecryptableCipher_data();
    void refusesUndecryptableCipher();

    // EnvelopeTests.cpp
    void writesIndentedJson();
    void envelopeLengthFollowsBlockCount_data();
    void envelopeLengthFollowsBlockCount();
    void rsaEncryptionCarriesOnlyData();
    void rsaDecryptOpensReply();
    void rsaDecryptRefuses_data();
    void rsaDecryptRefuses();

    // QiniuTests.cpp
    void encodesEntries_data();
    void encodesEntries();
    void computesCrc32();
    void computesCrc32AsDefined_data();
    void computesCrc32AsDefined();
    void computesDigests();
    void comparesInConstantTime_data();
    void comparesInConstantTime();
    void makesUploadTokens_data();
    void makesUploadTokens();
    void writesPolicyJsonExactly_data();
    void writesPolicyJsonExactly();
    void verifiesUploadTokens_data();
    void verifiesUploadTokens();
    void matchesScopeKeys_data();
    void matchesScopeKeys();
    void signsManagementRequests_data();
    void signsManagementRequests();
    void appliesSignedBodyRules();
    void computesEtag_data();
    void computesEtag();
    void computesEtagOfFiles();

    // PageSetContractTests.cpp
    void recognisesPageSetFolderNames_data();
    void recognisesPageSetFolderNames();
    void formsStampsAndKeys_data();
    void formsStampsAndKeys();
    void namesPageSetFiles();
    void recognisesPageSetKeys_data();
    void recognisesPageSetKeys();
    void escapesForHtmlAndXml_data();
    void escapesForHtmlAndXml();
    void signsInstallRequests_data();
    void signsInstallRequests();
    void formsInstallServiceAddresses_data();
    void formsInstallServiceAddresses();

private:
    // Generated once: the service pair, the reply pair, a stranger pair, and a 2048-bit pair.
    std::optional<RsaPrivateKey> m_serviceKey;
    std::optional<RsaPrivateKey> m_replyKey;
    std::optional<RsaPrivateKey> m_otherKey;
    std::optional<RsaPrivateKey> m_strongKey;
};
