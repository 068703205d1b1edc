/*
 * Sends one local file to an upload host and reports the outcome through the request's completion
 * handler. A file of at most putThreshold bytes goes as a single multipart form post. A larger one
 * is cut into kBlockSize blocks, each posted to /mkblk, then joined by a /mkfile call that carries
 * the contexts in block order. File reads, identity hashing, checkpoint opening and whole-file
 * hashing run on the thread pool through offThread, and their results return on the task's thread.
 * Every path ends in finish, which runs once, drops all requests and steps, and calls the
 * completion from the event loop before the task deletes itself.
 */
#include "upload/UploadTask.h"

#include "protocol/Base64Codec.h"
#include "protocol/Digest.h"
#include "protocol/QiniuEtag.h"
#include "upload/HttpPoster.h"
#include "upload/SourceFile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>

Q_LOGGING_CATEGORY(lcUploadTask, "plumex.upload.task")

namespace {

// A block is read and summed in pieces of this size.
constexpr qint64 kSumPieceBytes = 256 * 1024;

QByteArray randomBoundary()
{
    QByteArray random(12, Qt::Uninitialized);
    // Three 32-bit words exactly fill the 12 bytes, which become 24 hex characters after the fixed
    // prefix, so file data is unlikely to contain the boundary.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(random.data()), 3);
    return "----PlumexFormBoundary" + random.toHex();
}

// The quoted file name of a form part: quote and line breaks would end the header.
QByteArray quotedFileName(const QString &name)
{
    QByteArray text = name.toUtf8();
    // For example, a name a"b.txt becomes "a%22b.txt", so the header line cannot be closed or
    // split early.
    text.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + text + '"';
}

// Both parts must come from the same formBody call, because the content type names the boundary
// that the body uses.
struct FormBody
{
    QByteArray contentType;
    QByteArray body;
};

// Builds the token, key and crc32 fields, then the file part. The crc32 covers the whole file, so
// `data` must be the complete file contents.
FormBody formBody(const QString &token, const QString &key, const QString &fileName,
                  const QByteArray &data)
{
    const QByteArray boundary = randomBoundary();
    const QByteArray open = "--" + boundary + "\r\n";
    auto field = [&](const char *name, const QByteArray &value) {
        return open + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
               "\r\n";
    };
    QByteArray body = field("token", token.toUtf8()) + field("key", key.toUtf8()) +
                      field("crc32", QByteArray::number(Crc32::of(data)));
    body += open +
            "Content-Disposition: form-data; name=\"file\"; filename=" + quotedFileName(fileName) +
            "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += data;
    // The closing delimiter repeats the boundary with a trailing "--", which ends the multipart
    // body.
    body += "\r\n--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, body};
}

// A failure found without a server reply, so host and reqId stay empty.
QiniuResponseInfo localFailure(int code, const QString &error)
{
    QiniuResponseInfo info;
    info.statusCode = code;
    info.error = error;
    return info;
}

QString hostOf(const QUrl &url)
{
    // With no explicit port it gives the host alone; with port 8080 it gives "host:8080". This
    // string is what the responses report as their host.
    return url.port() < 0 ? url.host() : QStringLiteral("%1:%2").arg(url.host()).arg(url.port());
}

// Where the bucket serves an object: the download base, "/", the key percent-encoded as a path.
QUrl objectUrl(const QUrl &base, const QString &key)
{
    // Trailing slashes are cut so that a base with or without them gives exactly one "/". The "/"
    // in the key stays literal, so "a b/c" becomes "a%20b/c".
    QByteArray url = base.toEncoded();
    while (url.endsWith('/'))
        url.chop(1);
    return QUrl::fromEncoded(url + '/' + QUrl::toPercentEncoding(key, "/"), QUrl::StrictMode);
}

} // namespace

UploadTask::UploadTask(HttpPoster *poster, QNetworkAccessManager *network,
                       const QiniuConfig &config, Request request, QObject *parent)
    : QObject(parent)
    , m_poster(poster)
    , m_network(network)
    , m_config(config)
    , m_request(std::move(request))
{
    // The timer calls stopRequested, which finishes the task once the cancellation signal says so.
    // It starts in start only after the file has opened.
    m_cancelPoll.setInterval(m_config.cancelPollMs);
    connect(&m_cancelPoll, &QTimer::timeout, this, &UploadTask::stopRequested);
}

UploadTask::~UploadTask()
{
    // Disconnects and drops every reply and thread-pool step, so nothing calls back into a task
    // that is being destroyed.
    abortAll();
}

// The work runs on the thread pool, and `done` runs on this object's thread through the watcher's
// finished signal. The watcher sits in m_steps so that abortAll can cut it loose.
template <typename Work, typename Done>
void UploadTask::offThread(Work work, Done done)
{
    using Result = std::invoke_result_t<const Work &>;
    // The value comes back through this holder, not through the future: taken out of it, nothing
    // of it (an open checkpoint, a block) stays behind in a finished future.
    auto result = std::make_shared<std::optional<Result>>();
    // Parented to the task, so it goes with the task even if it never finishes.
    auto *watcher = new QFutureWatcher<void>(this);
    m_steps.append(watcher);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, result, done = std::move(done)] {
                m_steps.removeOne(watcher);
                watcher->deleteLater();
                // After finish no late result touches the task. A result that was never filled is
                // ignored.
                if (m_finished || !result->has_value())
                    return;
                Result value = std::move(**result);
                result->reset();
                done(std::move(value));
            });
    watcher->setFuture(
        QtConcurrent::run([work = std::move(work), result] { result->emplace(work()); }));
}

void UploadTask::start()
{
    // The checks run in order: token, then upload host, then the file. Any failure ends the upload
    // before the cancel timer starts.
    if (m_request.token.isEmpty())
        return finish(localFailure(QiniuResponseInfo::kInvalidToken, QStringLiteral("no token")));
    if (!m_config.zone.up.isUsable())
        return finish(
            localFailure(QiniuResponseInfo::kInvalidArgument, QStringLiteral("no upload host")));
    QString error;
    m_source = SourceFile::open(m_request.filePath, &error);
    if (!m_source)
        return finish(localFailure(QiniuResponseInfo::kFileError, error));
    m_size = m_source->size();
    m_cancelPoll.start();
    if (m_size <= m_config.putThreshold)
        return startForm();
    // Rounds up. With block size B, a file of 2B+1 bytes gives 3 blocks.
    m_blockCount = int((m_size + QiniuConfig::kBlockSize - 1) / QiniuConfig::kBlockSize);
    m_contexts.resize(m_blockCount);
    startBlocks();
}

qint64 UploadTask::blockLength(int block) const
{
    // Every block is B bytes except the last. In the 2B+1 example, block 2 is min(B, 1) = 1 byte.
    return qMin(QiniuConfig::kBlockSize, m_size - block * QiniuConfig::kBlockSize);
}

void UploadTask::startBlocks()
{
    // Without a checkpoint folder, or with a token whose bucket cannot be read, every block is
    // sent and nothing is recorded.
    const QString bucket =
        m_config.checkpointFolder.isEmpty() ? QString() : bucketOfUploadToken(m_request.token);
    if (bucket.isEmpty())
        return sendMoreBlocks();
    // The identity reads the file's first and last block, and the checkpoint folder is swept:
    // both on the thread pool. No block is read before the checkpoint tells which to skip.
    const qint64 now = m_config.clock ? m_config.clock() : QDateTime::currentSecsSinceEpoch();
    offThread(
        [source = m_source, folder = m_config.checkpointFolder, bucket,
         host = hostOf(m_config.zone.up.baseUrl), now]() -> std::shared_ptr<UploadCheckpoint> {
            const std::optional<UploadIdentity> identity =
                UploadIdentity::of(*source, bucket, host);
            // A size that differs from the opened file means the file changed in between. The
            // upload then goes on without a checkpoint.
            if (!identity || identity->size != source->size())
                return nullptr;
            return UploadCheckpoint::open(folder, *identity, now);
        },
        [this](std::shared_ptr<UploadCheckpoint> checkpoint) {
            checkpointOpened(std::move(checkpoint));
        });
}

// A null checkpoint is not an error: no identity, no writable folder, or another upload holding
// the file all lead to an upload of every block with no resume.
void UploadTask::checkpointOpened(std::shared_ptr<UploadCheckpoint> checkpoint)
{
    m_checkpoint = std::move(checkpoint);
    if (m_checkpoint) {
        const qint64 now = m_config.clock ? m_config.clock() : QDateTime::currentSecsSinceEpoch();
        const qint64 validUntil = now + m_config.contextMarginSeconds;
        const QMap<int, CheckpointBlock> &blocks = m_checkpoint->blocks();
        for (auto it = blocks.cbegin(); it != blocks.cend(); ++it) {
            // A recorded context is used only if it outlives now plus contextMarginSeconds, so
            // that it cannot expire before make-file. With now 1000 and a margin of 3600, a block
            // expiring at 4600 is sent again, while one expiring at 4601 is kept.
            if (it.key() >= m_blockCount || it->expiresAt <= validUntil)
                continue;
            m_contexts[it.key()] = it->ctx;
            m_bytesDone += blockLength(it.key());
            ++m_blocksDone;
        }
        // giveUpMakeFile reads this to decide whether to send every block again once.
        m_resumedBytes = m_bytesDone;
    }
    if (m_resumedBytes > 0) {
        qCInfo(lcUploadTask).noquote()
            << QStringLiteral("%1: the bucket holds %2 of %3 blocks already")
                   .arg(m_request.key)
                   .arg(m_blocksDone)
                   .arg(m_blockCount);
        // The resumed amount is capped at 95% of the size, like progress, so the full size is
        // reported only by finish.
        if (m_request.options.resumedHandler)
            m_request.options.resumedHandler(m_request.key,
                                             qMin(m_resumedBytes, qint64(0.95 * double(m_size))));
        reportProgress();
        if (m_finished)
            return;
    }
    // When every block was recorded, no block is read and make-file goes out at once.
    if (m_blocksDone == m_blockCount)
        return sendMakeFile();
    sendMoreBlocks();
}

void UploadTask::startForm()
{
    offThread(
        [source = m_source, token = m_request.token, key = m_request.key,
         fileName = QFileInfo(m_request.filePath).fileName()]() -> std::optional<FormBody> {
            // The whole file is read into memory. A short or failed read gives none, which is
            // reported as a changed file.
            const std::optional<QByteArray> data = source->read(0, source->size());
            if (!data)
                return std::nullopt;
            return formBody(token, key, fileName, *data);
        },
        [this](std::optional<FormBody> form) {
            if (!form)
                return finish(localFailure(QiniuResponseInfo::kFileError,
                                           QStringLiteral("file changed while uploading")));
            // Nothing reads the file after the body is built, so it is released before the post.
            m_source.reset();
            Call call;
            call.kind = Kind::Form;
            call.path = QStringLiteral("/");
            call.contentType = form->contentType;
            call.body = std::move(form->body);
            send(std::move(call));
        });
}

void UploadTask::sendMoreBlocks()
{
    // First fills free request slots from the blocks already read, then starts the next read.
    while (!m_finished && !m_preparedBlocks.isEmpty() &&
           m_inFlight.size() < m_config.concurrentBlocks)
        send(m_preparedBlocks.takeFirst());
    prepareNextBlock();
}

void UploadTask::prepareNextBlock()
{
    // Only one block is read at a time; blockPrepared clears m_preparing.
    if (m_finished || m_preparing)
        return;
    // A non-empty context marks a block the checkpoint restored.
    while (m_nextBlock < m_blockCount && !m_contexts.at(m_nextBlock).isEmpty())
        ++m_nextBlock; // held by the bucket already
    // One block read ahead of the requests, so that a freed slot gets its block at once; the
    // memory stays at concurrentBlocks + 1 blocks.
    if (m_nextBlock >= m_blockCount ||
        m_inFlight.size() + m_preparedBlocks.size() > m_config.concurrentBlocks)
        return;
    const int block = m_nextBlock++;
    const qint64 offset = block * QiniuConfig::kBlockSize;
    const qint64 length = blockLength(block);
    m_preparing = true;
    offThread(
        [source = m_source, offset, length] {
            // Summed piece by piece as they arrive, while each is still in the cache.
            QByteArray body(qsizetype(length), Qt::Uninitialized);
            Crc32 crc;
            for (qint64 done = 0; done < length;) {
                const qint64 take = qMin(kSumPieceBytes, length - done);
                // A failed piece read abandons the block. The crc then returned is unused.
                if (!source->readInto(body.data() + done, offset + done, take))
                    return std::pair{std::optional<QByteArray>(), quint32(0)};
                crc.addData(QByteArrayView(body.constData() + done, qsizetype(take)));
                done += take;
            }
            // The crc is returned with the body so that the reply's crc32 can be checked against
            // it.
            return std::pair{std::optional<QByteArray>(std::move(body)), crc.value()};
        },
        [this, block](std::pair<std::optional<QByteArray>, quint32> read) {
            blockPrepared(block, std::move(read.first), read.second);
        });
}

void UploadTask::blockPrepared(int block, std::optional<QByteArray> body, quint32 crc)
{
    // Cleared first, so that sendMoreBlocks below can start the next read.
    m_preparing = false;
    if (!body)
        return finish(localFailure(QiniuResponseInfo::kFileError,
                                   QStringLiteral("file changed while uploading")));
    Call call;
    call.kind = Kind::MakeBlock;
    call.block = block;
    // The path carries the block's byte length.
    call.path = QStringLiteral("/mkblk/%1").arg(body->size());
    call.contentType = "application/octet-stream";
    call.body = std::move(*body);
    call.crc = crc;
    m_preparedBlocks.append(std::move(call));
    sendMoreBlocks();
}

void UploadTask::sendMakeFile()
{
    // Make-file reads no block, so the file is released here. sendEveryBlockAgain reopens it if
    // needed.
    m_source.reset();
    Call call;
    call.kind = Kind::MakeFile;
    // The key is UTF-8, URL-safe base64 with padding, so any key fits in one path segment.
    call.path = QStringLiteral("/mkfile/%1/key/%2")
                    .arg(m_size)
                    .arg(Base64Codec::urlSafeStringFromData(m_request.key.toUtf8(),
                                                            Base64Codec::Padding::Keep));
    call.contentType = "text/plain";
    // Contexts are stored by block index, so they join in file order whatever order the replies
    // came in.
    call.body = m_contexts.join(QLatin1Char(',')).toLatin1();
    send(std::move(call));
}

QList<QUrl> UploadTask::hosts() const
{
    // The primary host comes first, and the backup second only when it is usable.
    QList<QUrl> urls{m_config.zone.up.baseUrl};
    if (m_config.zone.upBackup.isUsable())
        urls.append(m_config.zone.upBackup.baseUrl);
    return urls;
}

void UploadTask::send(Call call)
{
    // Nothing goes out after a cancel or after finish.
    if (stopRequested())
        return;
    const QList<QUrl> urls = hosts();
    // With two hosts and m_preferredHost 0, attempt 0 goes to the primary, 1 to the backup and 2
    // to the primary again. With one host, every attempt goes to it.
    QUrl url = urls.at((m_preferredHost + call.attempt) % urls.size());
    url.setPath(call.path);

    QList<std::pair<QByteArray, QByteArray>> headers{
        {"Content-Type", call.contentType}, {"User-Agent", QByteArray("Plumex/" PLUMEX_VERSION)}};
    if (call.kind != Kind::Form)
        headers.append({"Authorization", "UpToken " + m_request.token.toUtf8()});

    // Reset so that a retried call's progress starts from zero.
    call.sent = 0;
    HttpPostReply *reply = m_poster->post(url, headers, call.body, m_config.transferTimeoutMs);
    // The reply is keyed by its pointer and deleted later by onFinished or abortAll.
    m_inFlight.insert(reply, std::move(call));
    connect(reply, &HttpPostReply::finished, this, [this, reply] { onFinished(reply); });
    connect(reply, &HttpPostReply::uploadProgress, this,
            [this, reply](qint64 sent) { onUploadProgress(reply, sent); });
}

void UploadTask::onUploadProgress(HttpPostReply *reply, qint64 bytesSent)
{
    const auto it = m_inFlight.find(reply);
    // A reply that is no longer tracked was taken or dropped, so its progress counts for nothing.
    if (it == m_inFlight.end() || stopRequested())
        return;
    it->sent = bytesSent;
    reportProgress();
}

void UploadTask::onFinished(HttpPostReply *reply)
{
    // Deleted whether or not it is still tracked, because abortAll disconnects tracked replies
    // without deleting them through here.
    reply->deleteLater();
    if (!m_inFlight.contains(reply))
        return;
    Call call = m_inFlight.take(reply);

    QiniuResponseInfo info;
    info.host = hostOf(reply->url());
    info.reqId = QString::fromLatin1(reply->rawHeader("X-Reqid"));
    info.statusCode = reply->statusCode();
    const QJsonDocument json = QJsonDocument::fromJson(reply->body());
    const QJsonObject body = json.object();

    // Status 0 means no HTTP reply arrived, so it is treated as a network error and may be
    // retried.
    if (info.statusCode == 0) {
        info.statusCode = QiniuResponseInfo::kNetworkError;
        info.error = reply->errorString();
        return retryOrFail(std::move(call), info);
    }
    if (info.statusCode != 200) {
        info.error = body.value(QLatin1String("error")).toString();
        if (info.error.isEmpty())
            info.error = QStringLiteral("server replied: %1").arg(reply->errorString());
        return retryOrFail(std::move(call), info);
    }
    if (call.kind == Kind::MakeBlock) {
        // A block that arrived damaged or without a context goes again.
        const QString context = body.value(QLatin1String("ctx")).toString();
        const QJsonValue crc = body.value(QLatin1String("crc32"));
        // A block reply needs a context and a crc32 equal to the one computed from the block read.
        // Otherwise it is marked kBadReply, which retryOrFail always retries.
        if (context.isEmpty() || !crc.isDouble() || quint32(crc.toInteger()) != call.crc) {
            info.statusCode = QiniuResponseInfo::kBadReply;
            info.error = QStringLiteral("block reply without context or with a wrong crc32");
            return retryOrFail(std::move(call), info);
        }
    } else if (!json.isObject()) {
        info.statusCode = QiniuResponseInfo::kBadReply;
        info.error = QStringLiteral("reply is not a JSON object");
        // A malformed final reply is not retried.
        return finish(info);
    }
    // The host that answered becomes the first choice for later calls. With m_preferredHost 0 and
    // a success on attempt 1, it becomes 1.
    m_preferredHost = (m_preferredHost + call.attempt) % int(hosts().size());
    if (call.kind != Kind::MakeBlock) {
        if (m_checkpoint)
            m_checkpoint->remove(); // the object exists
        return finish(info, body);
    }
    accept(call, body);
}

void UploadTask::accept(const Call &call, const QJsonObject &body)
{
    // Stored at the block's own index, which make-file depends on.
    m_contexts[call.block] = body.value(QLatin1String("ctx")).toString();
    const qint64 expiresAt = body.value(QLatin1String("expired_at")).toInteger();
    // A reply without a positive expired_at still counts; it is just not recorded for later
    // resume.
    if (m_checkpoint && expiresAt > 0)
        m_checkpoint->record(call.block, {m_contexts[call.block], expiresAt});
    m_bytesDone += call.body.size();
    ++m_blocksDone;
    reportProgress();
    if (m_blocksDone == m_blockCount)
        return sendMakeFile();
    // Queued, so that the finished reply (and the block it holds) is gone before the next
    // block is read: the memory stays at concurrentBlocks blocks.
    QMetaObject::invokeMethod(this, &UploadTask::sendMoreBlocks, Qt::QueuedConnection);
}

// kBadReply is always retryable; other statuses follow qiniuShouldRetry. A call is sent again,
// with its attempt raised, until the attempt count reaches retryMax.
void UploadTask::retryOrFail(Call call, const QiniuResponseInfo &info)
{
    const bool retryable =
        info.statusCode == QiniuResponseInfo::kBadReply || qiniuShouldRetry(info.statusCode);
    if (!retryable || call.attempt >= m_config.retryMax)
        return call.kind == Kind::MakeFile ? makeFileFailed(info) : finish(info);
    ++call.attempt;
    send(std::move(call));
}

void UploadTask::makeFileFailed(const QiniuResponseInfo &info)
{
    // The bucket may have stored the file and lost only the answer (a later attempt then finds
    // the contexts used up): the object itself tells.
    if (!m_config.downloadBase.isEmpty() && m_config.downloadBase.isValid())
        return askForObject(info);
    giveUpMakeFile(info);
}

void UploadTask::askForObject(const QiniuResponseInfo &failure)
{
    if (stopRequested())
        return;
    // The HEAD goes through the network manager, not the poster. m_statReply is kept so that
    // abortAll can drop it.
    QNetworkRequest request(objectUrl(m_config.downloadBase, m_request.key));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("Plumex/" PLUMEX_VERSION));
    request.setTransferTimeout(m_config.transferTimeoutMs);
    m_statReply = m_network->head(request);
    QNetworkReply *reply = m_statReply;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, failure] { onObjectStat(reply, failure); });
}

void UploadTask::onObjectStat(QNetworkReply *reply, const QiniuResponseInfo &failure)
{
    reply->deleteLater();
    m_statReply = nullptr;
    QiniuResponseInfo found;
    found.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    found.host = hostOf(reply->url());
    found.reqId = QString::fromLatin1(reply->rawHeader("X-Reqid"));
    const QByteArray etag = reply->rawHeader("ETag");
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A candidate needs status 200, a Content-Length equal to the file size, and a quoted ETag of
    // at least one character inside its quotes.
    const bool candidate = found.statusCode == 200 && length.isValid() &&
                           length.toLongLong() == m_size && etag.size() > 2 &&
                           etag.startsWith('"') && etag.endsWith('"');
    qCInfo(lcUploadTask).noquote()
        << QStringLiteral("%1: make-file gave up (%2); the bucket answers %3 for the object")
               .arg(m_request.key, failure.toString())
               .arg(found.statusCode);
    if (!candidate)
        return giveUpMakeFile(failure);
    // The surrounding quotes are stripped: "abc" becomes abc.
    const QString expected = QString::fromLatin1(etag.mid(1, etag.size() - 2));
    // The whole file is hashed, on the thread pool; an upload that ends meanwhile stops it.
    offThread(
        [path = m_request.filePath, abandoned = m_abandoned] {
            // The hash checks m_abandoned, so abortAll stops it early. None or an empty string
            // counts as no match.
            return etagOfFile(path, [&abandoned] { return abandoned->load(); });
        },
        [this, expected, found, failure](std::optional<QString> computed) {
            // On any mismatch the original make-file failure is reported, not the HEAD result.
            if (!computed || computed->isEmpty() || *computed != expected)
                return giveUpMakeFile(failure);
            objectFound(*computed, found);
        });
}

void UploadTask::objectFound(const QString &etag, QiniuResponseInfo found)
{
    qCInfo(lcUploadTask).noquote()
        << QStringLiteral("%1: the bucket holds this very file; taken as published")
               .arg(m_request.key);
    if (m_checkpoint)
        m_checkpoint->remove();
    // The reply is built from the key and the hash computed here, with the HEAD's status, host and
    // reqId.
    found.error.clear();
    finish(found,
           QJsonObject{{QStringLiteral("key"), m_request.key}, {QStringLiteral("hash"), etag}});
}

void UploadTask::giveUpMakeFile(const QiniuResponseInfo &info)
{
    if (stopRequested())
        return;
    // Status 701 after a resume sends every block once more. m_sentAgain keeps this to a single
    // round per task.
    if (info.statusCode == 701 && m_resumedBytes > 0 && !m_sentAgain)
        return sendEveryBlockAgain();
    // The bucket no longer knows these contexts: a later upload must not count on them.
    if (info.statusCode == 701 && m_checkpoint)
        m_checkpoint->remove();
    finish(info);
}

void UploadTask::sendEveryBlockAgain()
{
    qCInfo(lcUploadTask).noquote()
        << QStringLiteral("%1: the bucket forgot the recorded blocks; sending every block again")
               .arg(m_request.key);
    // m_resumedBytes stays set, so this flag alone prevents a second round.
    m_sentAgain = true;
    if (m_checkpoint)
        m_checkpoint->discard();
    // Make-file follows the last block: nothing is being read or waits to be sent.
    m_source = SourceFile::open(m_request.filePath);
    // The reopened file must still have the size the block count was derived from.
    if (!m_source || m_source->size() != m_size)
        return finish(localFailure(QiniuResponseInfo::kFileError,
                                   QStringLiteral("file changed while uploading")));
    // m_lastPercent is not reset, so progress stays put until the new round passes its earlier
    // value.
    m_contexts.fill(QString());
    m_nextBlock = 0;
    m_blocksDone = 0;
    m_bytesDone = 0;
    sendMoreBlocks();
}

bool UploadTask::stopRequested()
{
    // Both a finished and a cancelled task return true, so callers just return.
    if (m_finished)
        return true;
    if (!m_request.options.cancellationSignal || !m_request.options.cancellationSignal())
        return false;
    // Cancellation goes through finish, which drops every request and step.
    finish(localFailure(QiniuResponseInfo::kCancelled, QStringLiteral("cancelled by user")));
    return true;
}

void UploadTask::abortAll()
{
    // A reply is let go, never aborted: its request may have failed already, the failure queued by
    // the network thread (as when every block of a dead host is refused at once and one of them
    // ends the upload), and abort() would report a second error for it. Its deletion stops the
    // request without reporting anything.
    const QList<HttpPostReply *> replies = m_inFlight.keys();
    m_inFlight.clear();
    for (HttpPostReply *reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
    }
    if (QNetworkReply *stat = std::exchange(m_statReply, nullptr)) {
        disconnect(stat, nullptr, this, nullptr);
        stat->deleteLater();
    }
    // Steps on the thread pool run on by themselves; what they make is dropped.
    m_abandoned->store(true);
    for (QFutureWatcherBase *step : std::exchange(m_steps, {})) {
        disconnect(step, nullptr, this, nullptr);
        step->deleteLater();
    }
    // Blocks read but not yet sent are dropped with their memory.
    m_preparedBlocks.clear();
    m_preparing = false;
}

void UploadTask::reportProgress()
{
    qint64 sent = 0;
    qint64 total = m_size;
    // A block upload counts the bytes of accepted blocks plus those sent so far by in-flight block
    // requests. A make-file call adds nothing.
    if (m_blockCount == 0) {
        // One form request: its body, of which the file is nearly all.
        for (const Call &call : std::as_const(m_inFlight)) {
            sent = call.sent;
            total = call.body.size();
        }
    } else {
        sent = m_bytesDone;
        for (const Call &call : std::as_const(m_inFlight))
            if (call.kind == Kind::MakeBlock)
                sent += call.sent;
    }
    // Capped at 0.95 and reported only when it rises. With size 1000, 400 bytes done and 150 in
    // flight, it reports 0.55, and a later 0.5 is not reported.
    const float percent = total > 0 ? qMin(0.95f, float(double(sent) / double(total))) : 0.0f;
    if (percent <= m_lastPercent || !m_request.options.progressHandler)
        return;
    m_lastPercent = percent;
    m_request.options.progressHandler(m_request.key, percent);
}

void UploadTask::finish(const QiniuResponseInfo &info, const QJsonObject &resp)
{
    // Runs only once, so a second failure or a late cancel is ignored.
    if (m_finished)
        return;
    m_finished = true;
    m_cancelPoll.stop();
    abortAll();
    m_source.reset();
    // Releasing the checkpoint drops its lock.
    m_checkpoint.reset(); // unlocked for the next upload of this file
    if (info.isOk() && m_request.options.progressHandler)
        m_request.options.progressHandler(m_request.key, 1.0f);
    // From the event loop, so that no handler runs inside putFile or inside another handler.
    QTimer::singleShot(0, this, [this, info, resp] {
        // The completion and key are copied out before deleteLater, which only schedules the
        // deletion, so they are still valid for the call below.
        const QiniuUpCompletionHandler completion = std::move(m_request.completion);
        const QString key = m_request.key;
        deleteLater();
        if (completion)
            completion(info, key, resp);
    });
}
