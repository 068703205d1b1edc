#include "upload/UploadTask.h"

#include "protocol/Base64Codec.h"
#include "protocol/Digest.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

namespace {

QByteArray randomBoundary()
{
    QByteArray random(12, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(random.data()), 3);
    return "----PlumexFormBoundary" + random.toHex();
}

// The quoted file name of a form part: quote and line breaks would end the header.
QByteArray quotedFileName(const QString &name)
{
    QByteArray text = name.toUtf8();
    text.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + text + '"';
}

struct FormBody
{
    QByteArray contentType;
    QByteArray body;
};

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
    body += "\r\n--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, body};
}

QiniuResponseInfo localFailure(int code, const QString &error)
{
    QiniuResponseInfo info;
    info.statusCode = code;
    info.error = error;
    return info;
}

} // namespace

UploadTask::UploadTask(QNetworkAccessManager *network, const QiniuConfig &config, Request request,
                       QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_config(config)
    , m_request(std::move(request))
    , m_file(m_request.filePath)
{
    m_cancelPoll.setInterval(m_config.cancelPollMs);
    connect(&m_cancelPoll, &QTimer::timeout, this, &UploadTask::stopRequested);
}

UploadTask::~UploadTask()
{
    abortAll();
}

void UploadTask::start()
{
    if (m_request.token.isEmpty())
        return finish(localFailure(QiniuResponseInfo::kInvalidToken, QStringLiteral("no token")));
    if (!m_config.zone.up.isUsable())
        return finish(
            localFailure(QiniuResponseInfo::kInvalidArgument, QStringLiteral("no upload host")));
    if (!m_file.open(QIODevice::ReadOnly))
        return finish(localFailure(QiniuResponseInfo::kFileError, m_file.errorString()));
    m_size = m_file.size();
    m_cancelPoll.start();
    if (m_size <= m_config.putThreshold)
        return startForm();
    m_blockCount = int((m_size + QiniuConfig::kBlockSize - 1) / QiniuConfig::kBlockSize);
    m_contexts.resize(m_blockCount);
    sendMoreBlocks();
}

void UploadTask::startForm()
{
    const QByteArray data = m_file.readAll();
    if (data.size() != m_size)
        return finish(localFailure(QiniuResponseInfo::kFileError, m_file.errorString()));
    m_file.close();
    FormBody form =
        formBody(m_request.token, m_request.key, QFileInfo(m_request.filePath).fileName(), data);
    Call call;
    call.kind = Kind::Form;
    call.path = QStringLiteral("/");
    call.contentType = form.contentType;
    call.body = std::move(form.body);
    send(std::move(call));
}

void UploadTask::sendMoreBlocks()
{
    while (!m_finished && m_nextBlock < m_blockCount &&
           m_inFlight.size() < m_config.concurrentBlocks) {
        const qint64 offset = m_nextBlock * QiniuConfig::kBlockSize;
        const qint64 length = qMin(QiniuConfig::kBlockSize, m_size - offset);
        Call call;
        call.kind = Kind::MakeBlock;
        call.block = m_nextBlock++;
        call.path = QStringLiteral("/mkblk/%1").arg(length);
        call.contentType = "application/octet-stream";
        if (m_file.seek(offset))
            call.body = m_file.read(length);
        if (call.body.size() != length)
            return finish(localFailure(QiniuResponseInfo::kFileError,
                                       QStringLiteral("file changed while uploading")));
        call.crc = Crc32::of(call.body);
        send(std::move(call));
    }
}

void UploadTask::sendMakeFile()
{
    m_file.close();
    Call call;
    call.kind = Kind::MakeFile;
    call.path = QStringLiteral("/mkfile/%1/key/%2")
                    .arg(m_size)
                    .arg(Base64Codec::urlSafeStringFromData(m_request.key.toUtf8(),
                                                            Base64Codec::Padding::Keep));
    call.contentType = "text/plain";
    call.body = m_contexts.join(QLatin1Char(',')).toLatin1();
    send(std::move(call));
}

QList<QUrl> UploadTask::hosts() const
{
    QList<QUrl> urls{m_config.zone.up.baseUrl};
    if (m_config.zone.upBackup.isUsable())
        urls.append(m_config.zone.upBackup.baseUrl);
    return urls;
}

void UploadTask::send(Call call)
{
    if (stopRequested())
        return;
    const QList<QUrl> urls = hosts();
    QUrl url = urls.at((m_preferredHost + call.attempt) % urls.size());
    url.setPath(call.path);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, call.contentType);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("Plumex/" PLUMEX_VERSION));
    if (call.kind != Kind::Form)
        request.setRawHeader("Authorization", "UpToken " + m_request.token.toUtf8());
    request.setTransferTimeout(m_config.transferTimeoutMs);

    call.sent = 0;
    QNetworkReply *reply = m_network->post(request, call.body);
    m_inFlight.insert(reply, std::move(call));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
    connect(reply, &QNetworkReply::uploadProgress, this,
            [this, reply](qint64 sent, qint64) { onUploadProgress(reply, sent); });
}

void UploadTask::onUploadProgress(QNetworkReply *reply, qint64 bytesSent)
{
    const auto it = m_inFlight.find(reply);
    if (it == m_inFlight.end() || stopRequested())
        return;
    it->sent = bytesSent;
    reportProgress();
}

void UploadTask::onFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (!m_inFlight.contains(reply))
        return;
    Call call = m_inFlight.take(reply);

    QiniuResponseInfo info;
    const QUrl url = reply->url();
    info.host =
        url.port() < 0 ? url.host() : QStringLiteral("%1:%2").arg(url.host()).arg(url.port());
    info.reqId = QString::fromLatin1(reply->rawHeader("X-Reqid"));
    info.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument json = QJsonDocument::fromJson(reply->readAll());
    const QJsonObject body = json.object();

    if (info.statusCode == 0) {
        info.statusCode = QiniuResponseInfo::kNetworkError;
        info.error = reply->errorString();
        return retryOrFail(std::move(call), info);
    }
    if (info.statusCode != 200) {
        info.error = body.value(QLatin1String("error")).toString();
        if (info.error.isEmpty())
            info.error = reply->errorString();
        return retryOrFail(std::move(call), info);
    }
    if (call.kind == Kind::MakeBlock) {
        // A block that arrived damaged or without a context goes again.
        const QString context = body.value(QLatin1String("ctx")).toString();
        const QJsonValue crc = body.value(QLatin1String("crc32"));
        if (context.isEmpty() || !crc.isDouble() || quint32(crc.toInteger()) != call.crc) {
            info.statusCode = QiniuResponseInfo::kBadReply;
            info.error = QStringLiteral("block reply without context or with a wrong crc32");
            return retryOrFail(std::move(call), info);
        }
    } else if (!json.isObject()) {
        info.statusCode = QiniuResponseInfo::kBadReply;
        info.error = QStringLiteral("reply is not a JSON object");
        return finish(info);
    }
    m_preferredHost = (m_preferredHost + call.attempt) % int(hosts().size());
    if (call.kind != Kind::MakeBlock)
        return finish(info, body);
    accept(call, body);
}

void UploadTask::accept(const Call &call, const QJsonObject &body)
{
    m_contexts[call.block] = body.value(QLatin1String("ctx")).toString();
    m_bytesDone += call.body.size();
    ++m_blocksDone;
    reportProgress();
    if (m_blocksDone == m_blockCount)
        return sendMakeFile();
    // Queued, so that the finished reply (and the block it holds) is gone before the next
    // block is read: the memory stays at concurrentBlocks blocks.
    QMetaObject::invokeMethod(this, &UploadTask::sendMoreBlocks, Qt::QueuedConnection);
}

void UploadTask::retryOrFail(Call call, const QiniuResponseInfo &info)
{
    const bool retryable =
        info.statusCode == QiniuResponseInfo::kBadReply || qiniuShouldRetry(info.statusCode);
    if (!retryable || call.attempt >= m_config.retryMax)
        return finish(info);
    ++call.attempt;
    send(std::move(call));
}

bool UploadTask::stopRequested()
{
    if (m_finished)
        return true;
    if (!m_request.options.cancellationSignal || !m_request.options.cancellationSignal())
        return false;
    finish(localFailure(QiniuResponseInfo::kCancelled, QStringLiteral("cancelled by user")));
    return true;
}

void UploadTask::abortAll()
{
    const QList<QNetworkReply *> replies = m_inFlight.keys();
    m_inFlight.clear();
    for (QNetworkReply *reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
}

void UploadTask::reportProgress()
{
    qint64 sent = 0;
    qint64 total = m_size;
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
    const float percent = total > 0 ? qMin(0.95f, float(double(sent) / double(total))) : 0.0f;
    if (percent <= m_lastPercent || !m_request.options.progressHandler)
        return;
    m_lastPercent = percent;
    m_request.options.progressHandler(m_request.key, percent);
}

void UploadTask::finish(const QiniuResponseInfo &info, const QJsonObject &resp)
{
    if (m_finished)
        return;
    m_finished = true;
    m_cancelPoll.stop();
    abortAll();
    m_file.close();
    if (info.isOk() && m_request.options.progressHandler)
        m_request.options.progressHandler(m_request.key, 1.0f);
    // From the event loop, so that no handler runs inside putFile or inside another handler.
    QTimer::singleShot(0, this, [this, info, resp] {
        const QiniuUpCompletionHandler completion = std::move(m_request.completion);
        const QString key = m_request.key;
        deleteLater();
        if (completion)
            completion(info, key, resp);
    });
}
