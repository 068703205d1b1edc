#pragma once

#include "upload/QiniuConfig.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class HttpPoster;
class QNetworkAccessManager;

// How one upload ended, as the storage client saw it. Never carries the upload token.
struct QiniuResponseInfo
{
    // Outcomes that have no HTTP status of their own.
    static constexpr int kNetworkError = -1;
    static constexpr int kCancelled = -2;
    static constexpr int kFileError = -3;
    static constexpr int kInvalidArgument = -4;
    static constexpr int kInvalidToken = -5;
    static constexpr int kBadReply = -6;

    int statusCode = 0; // HTTP status of the last answer, or one of the codes above
    QString reqId;      // the storage service's X-Reqid of that answer
    QString host;       // host[:port] the last request went to
    QString error;      // the service's "error" text or the local reason; empty on success

    bool isOk() const { return statusCode == 200 && error.isEmpty(); }
    bool isCancelled() const { return statusCode == kCancelled; }
    // One line for the log.
    QString toString() const;
};

// Whether a failed request is worth another attempt: no answer at all, or a server error other
// than the ones that another attempt cannot fix. Client errors (4xx) never are.
bool qiniuShouldRetry(int statusCode);

struct QiniuUploadOptions
{
    // Called with the key and the fraction sent: rises from 0, at most 0.95 while data
    // travels, 1 once the service accepted the file.
    std::function<void(const QString &key, float percent)> progressHandler;
    // Called once, before the first progress report, when a block upload takes blocks the bucket
    // already holds from a checkpoint: how many bytes of the file they are (at most 95 % of it).
    // The progress reports count them as sent from the start.
    std::function<void(const QString &key, qint64 resumedBytes)> resumedHandler;
    // Consulted before every request and retry and while data travels; true abandons the
    // upload, which then completes without a reply body.
    std::function<bool()> cancellationSignal;
};

// info, the key, and the service's reply body (empty unless the file was accepted).
using QiniuUpCompletionHandler =
    std::function<void(const QiniuResponseInfo &info, const QString &key, const QJsonObject &resp)>;

// Puts local files into a bucket: one form request for files up to the threshold, else 4 MiB
// blocks (make-block per block, several at once) and one make-file. With a checkpoint folder,
// block uploads record every accepted block and a later upload of the same file sends only the
// blocks the bucket does not hold yet. With a download base, a make-file whose reply was lost is
// settled by asking the bucket for the object. Lives on one thread with an event loop (an upload
// batch's clients live on its upload thread); handlers are called there, completion always from
// the event loop, exactly once per file.
class QiniuStorageClient : public QObject
{
    Q_OBJECT

public:
    explicit QiniuStorageClient(QiniuConfig config, QObject *parent = nullptr);
    ~QiniuStorageClient() override;

    const QiniuConfig &config() const { return m_config; }

    void putFile(const QString &filePath, const QString &key, const QString &token,
                 QiniuUploadOptions options, QiniuUpCompletionHandler completion);

private:
    QiniuConfig m_config;
    HttpPoster *m_poster;
    QNetworkAccessManager *m_network;
};
