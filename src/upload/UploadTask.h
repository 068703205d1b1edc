#pragma once

#include "upload/QiniuStorageClient.h"
#include "upload/UploadCheckpoint.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class HttpPoster;
class HttpPostReply;
class QFutureWatcherBase;
class QNetworkAccessManager;
class QNetworkReply;
class SourceFile;

// One file on its way into the bucket, inside a QiniuStorageClient. Sends the form request, or
// the make-block requests (up to concurrentBlocks at once) and then the make-file request;
// retries a failed request on the other host; consults the cancellation signal before every
// request and while data travels. Completes once, from the event loop, and then deletes itself.
//
// Its own thread only sends and receives (the requests go through an HttpPoster; the network
// manager asks for the object): reading the file, the CRC-32 of each body and opening the
// checkpoint (hashing the file's edges, sweeping the folder) run on the thread pool, one step at
// a time, the blocks in file order and one block ahead of the requests. A step still running when
// the upload ends is abandoned: it holds the open file and its own data, never the task, and its
// result is dropped.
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

    // Requests go out through poster; network asks the download base for the object.
    UploadTask(HttpPoster *poster, QNetworkAccessManager *network, const QiniuConfig &config,
               Request request, QObject *parent);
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

    // Runs work (a callable returning a value) on the thread pool and hands its value to done
    // on this task's thread, unless the upload has finished by then.
    template <typename Work, typename Done>
    void offThread(Work work, Done done);

    void startForm();
    void startBlocks();
    void checkpointOpened(std::shared_ptr<UploadCheckpoint> checkpoint);
    void sendMoreBlocks();
    void prepareNextBlock();
    void blockPrepared(int block, std::optional<QByteArray> body, quint32 crc);
    void sendMakeFile();
    void send(Call call);
    void onFinished(HttpPostReply *reply);
    void onUploadProgress(HttpPostReply *reply, qint64 bytesSent);
    void accept(const Call &call, const QJsonObject &body);
    void retryOrFail(Call call, const QiniuResponseInfo &info);
    bool stopRequested();
    void abortAll();
    void reportProgress();
    qint64 blockLength(int block) const;
    void makeFileFailed(const QiniuResponseInfo &info);
    void askForObject(const QiniuResponseInfo &failure);
    void onObjectStat(QNetworkReply *reply, const QiniuResponseInfo &failure);
    void objectFound(const QString &etag, QiniuResponseInfo found);
    void giveUpMakeFile(const QiniuResponseInfo &info);
    void sendEveryBlockAgain();
    void finish(const QiniuResponseInfo &info, const QJsonObject &resp = {});
    QList<QUrl> hosts() const;

    HttpPoster *m_poster;
    QNetworkAccessManager *m_network;
    QiniuConfig m_config;
    Request m_request;
    std::shared_ptr<const SourceFile> m_source; // open while blocks are still to be read
    qint64 m_size = 0;
    QHash<HttpPostReply *, Call> m_inFlight;
    int m_preferredHost = 0; // the host that answered last; a fail-over sticks
    int m_blockCount = 0;
    int m_nextBlock = 0;          // the next block to read
    QList<Call> m_preparedBlocks; // read and summed, waiting for a request slot
    bool m_preparing = false;     // a block is being read
    int m_blocksDone = 0;
    qint64 m_bytesDone = 0; // of the blocks already accepted
    QStringList m_contexts; // an empty one: the block is still to be sent
    std::shared_ptr<UploadCheckpoint> m_checkpoint;
    qint64 m_resumedBytes = 0; // taken from the checkpoint when the upload began
    bool m_sentAgain = false;  // every block went again after the bucket forgot the contexts
    QNetworkReply *m_statReply = nullptr;
    // The steps running on the thread pool, and the word to those that can stop early.
    QList<QFutureWatcherBase *> m_steps;
    std::shared_ptr<std::atomic<bool>> m_abandoned = std::make_shared<std::atomic<bool>>(false);
    float m_lastPercent = 0.0f;
    bool m_finished = false;
    QTimer m_cancelPoll;
};
