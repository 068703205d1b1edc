#pragma once

#include "upload/QiniuStorageClient.h"
#include "upload/UploadCheckpoint.h"

#include <QByteArray>
#include <QFile>
#include <QFutureWatcher>
#include <QHash>
#include <QStringList>
#include <QTimer>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// One file on its way into the bucket, inside a QiniuStorageClient. Sends the form request, or
// the make-block requests (up to concurrentBlocks at once, each block read from the file when it
// is sent) and then the make-file request; retries a failed request on the other host; consults
// the cancellation signal before every request and while data travels. Completes once, from
// the event loop, and then deletes itself.
//
// A block upload with a checkpoint folder records each accepted block's context and takes the
// still valid ones of an earlier upload of the same file as sent. When make-file gives up, the
// bucket is asked whether the object is there all the same (download base set); a resumed upload
// whose contexts the bucket forgot (701) sends every block again, once.
class UploadTask : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString filePath;
        QString key;
        QString token;
        QiniuUploadOptions options;
        QiniuUpCompletionHandler completion;
    };

    UploadTask(QNetworkAccessManager *network, const QiniuConfig &config, Request request,
               QObject *parent);
    ~UploadTask() override;

    void start();

private:
    enum class Kind
    {
        Form,
        MakeBlock,
        MakeFile
    };
    // One request of the upload; the same body goes again on a retry.
    struct Call
    {
        Kind kind = Kind::Form;
        QString path;
        QByteArray contentType;
        QByteArray body;
        int block = -1;
        quint32 crc = 0; // of a block's body
        int attempt = 0;
        qint64 sent = 0; // body bytes of this attempt on their way
    };

    void startForm();
    void sendMoreBlocks();
    void sendMakeFile();
    void send(Call call);
    void onFinished(QNetworkReply *reply);
    void onUploadProgress(QNetworkReply *reply, qint64 bytesSent);
    void accept(const Call &call, const QJsonObject &body);
    void retryOrFail(Call call, const QiniuResponseInfo &info);
    bool stopRequested();
    void abortAll();
    void reportProgress();
    qint64 blockLength(int block) const;
    void resumeFromCheckpoint();
    void makeFileFailed(const QiniuResponseInfo &info);
    void askForObject(const QiniuResponseInfo &failure);
    void onObjectStat(QNetworkReply *reply, const QiniuResponseInfo &failure);
    void objectFound(const QString &etag, QiniuResponseInfo found);
    void giveUpMakeFile(const QiniuResponseInfo &info);
    void sendEveryBlockAgain();
    void finish(const QiniuResponseInfo &info, const QJsonObject &resp = {});
    QList<QUrl> hosts() const;

    QNetworkAccessManager *m_network;
    QiniuConfig m_config;
    Request m_request;
    QFile m_file;
    qint64 m_size = 0;
    QHash<QNetworkReply *, Call> m_inFlight;
    int m_preferredHost = 0; // the host that answered last; a fail-over sticks
    int m_blockCount = 0;
    int m_nextBlock = 0;
    int m_blocksDone = 0;
    qint64 m_bytesDone = 0; // of the blocks already accepted
    QStringList m_contexts; // an empty one: the block is still to be sent
    std::unique_ptr<UploadCheckpoint> m_checkpoint;
    qint64 m_resumedBytes = 0; // taken from the checkpoint when the upload began
    bool m_sentAgain = false;  // every block went again after the bucket forgot the contexts
    QNetworkReply *m_statReply = nullptr;
    QFutureWatcher<QString> *m_etagWatcher = nullptr;
    float m_lastPercent = 0.0f;
    bool m_finished = false;
    QTimer m_cancelPoll;
};
