#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

namespace httplib {
class Client;
}

// The account and bucket a clean-up works on (sent by the client).
struct CleanupAccount
{
    QString accessKey;
    QByteArray secretKey;
    QString bucket;
};

struct CleanupOutcome
{
    bool ok = false;
    int deleted = 0;
    QString message; // for the user; never holds a key
};

// Removes expired page-set objects from a bucket through Qiniu's management API: lists the whole
// bucket (rsf /list, following markers), then deletes in /batch requests of at most 1000
// operations. Both requests carry Qiniu (v2) signatures. Runs on the calling thread.
class BucketCleaner
{
public:
    static constexpr int kBatchLimit = 1000;

    BucketCleaner(QString rsHost, QString rsfHost, qint64 retentionSeconds);

    CleanupOutcome run(const CleanupAccount &account, qint64 now) const;

    // Whether an object was made by the page set builder and has expired. Its key must be a
    // page-set key (PageSetContract::isPageSetKey: it begins with a stamp segment,
    // "1712345678/i.html") whose stamp is older than the retention, and
    // it must have been stored no earlier than that stamp (less an hour for clock drift): the
    // builder makes the stamp just before uploading. Nothing else ever qualifies.
    static bool isExpiredPageSetObject(QStringView key, qint64 putTimeSeconds, qint64 now,
                                       qint64 retentionSeconds);

private:
    struct Listing;
    Listing listExpired(const CleanupAccount &account, qint64 now) const;
    std::optional<QString> deleteBatch(httplib::Client &client, const CleanupAccount &account,
                                       const QStringList &keys) const;

    QString m_rsHost;
    QString m_rsfHost;
    qint64 m_retentionSeconds;
};
