#include "upload/UploadBatch.h"

#include "upload/QiniuStorageClient.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <utility>

Q_LOGGING_CATEGORY(lcUpload, "plumex.upload")

namespace {

// Only a package reports progress: the key's text after its last "." is exactly "ipa" or "apk".
bool isPackageKey(const QString &key)
{
    const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QStringView extension = QStringView(key).mid(dot + 1);
    return extension == QLatin1String("ipa") || extension == QLatin1String("apk");
}

// Why the storage client did not store a file.
UploadFailureReason reasonOf(const QiniuResponseInfo &info)
{
    switch (info.statusCode) {
    case 614:
        return UploadFailureReason::Exists;
    case QiniuResponseInfo::kCancelled:
        return UploadFailureReason::Stopped;
    case QiniuResponseInfo::kFileError:
        return UploadFailureReason::FileError;
    case QiniuResponseInfo::kNetworkError:
    case QiniuResponseInfo::kBadReply:
        return UploadFailureReason::Transport;
    case 200:
        // Accepted, but the reply names no key: an answer the client cannot take as a receipt.
        return UploadFailureReason::Transport;
    default:
        break;
    }
    if (info.statusCode >= 500 && info.statusCode < 600)
        return UploadFailureReason::Transport;
    // 4xx, the service's other verdicts, and what the client refuses to send (no token, no host).
    return UploadFailureReason::Refused;
}

// The thread the storage clients of every batch live on: their requests, sockets, checkpoint
// files and block reads run there, never on the thread of the window, which sees only their
// reports. Started by the first batch; ended as the application ends (its post routines run
// before it lets go of its threads), after what was posted to it before, such as the deletion of
// the last clients. Touched on the main thread only.
QThread *g_uploadThread = nullptr;
QObject *g_uploadAnchor = nullptr; // lives there: what is posted to it runs there, in order

void endUploadThread()
{
    QThread *thread = std::exchange(g_uploadThread, nullptr);
    QObject *anchor = std::exchange(g_uploadAnchor, nullptr);
    if (!thread)
        return;
    QMetaObject::invokeMethod(
        anchor, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    thread->wait();
    delete anchor;
    delete thread;
}

QObject *uploadAnchor()
{
    if (!g_uploadThread) {
        g_uploadThread = new QThread;
        g_uploadThread->setObjectName(QStringLiteral("plumex upload"));
        g_uploadAnchor = new QObject;
        g_uploadAnchor->moveToThread(g_uploadThread);
        g_uploadThread->start();
        qAddPostRoutine(endUploadThread);
    }
    return g_uploadAnchor;
}

// Runs call on the main thread, from its event loop (the application is the context: it outlives
// every batch and the upload thread).
template <typename Call>
void onMainThread(Call call)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

} // namespace

// Everything the batch knows, shared with the callbacks of its storage clients so that a callback
// arriving after the batch is gone finds owner == nullptr and reports nothing.
struct UploadBatch::State
{
    struct File
    {
        UploadFile file;
        // On the upload thread: holds the file's storage client; null once it completed.
        QObject *home = nullptr;
        bool package = false;
        qint64 size = 0;      // of a package, read when the batch starts
        qint64 sent = 0;      // bytes of a package the bucket took so far
        qint64 resumed = 0;   // of them, held by the bucket before this upload began
        bool settled = false; // arrived, failed or stopped: reported once
    };

    // Consulted by the storage clients' cancellation signals, on the upload thread.
    std::atomic<bool> stopped{false};

    // The rest is touched on the main thread only: what the clients report is posted there.
    UploadBatch *owner = nullptr;
    QiniuConfig config;
    QString token;
    bool started = false;
    QList<File> files;
    QStringList results;
    qsizetype arrived = 0;
    qint64 packageBytes = 0;
    qint64 packageSent = 0;
    qint64 packageResumed = 0;

    bool reporting() const { return owner && !stopped.load(std::memory_order_relaxed); }

    void onProgress(qsizetype index, float percent)
    {
        if (index < files.size())
            advance(index, qint64(double(percent) * double(files[index].size)));
    }

    // Resumed bytes are done at once, exactly: the fraction that follows may round below them.
    void onResumed(qsizetype index, qint64 bytes)
    {
        if (!reporting() || index >= files.size())
            return;
        File &file = files[index];
        if (file.settled || file.resumed > 0)
            return;
        file.resumed = qBound(qint64(0), bytes, file.size);
        packageResumed += file.resumed;
        advance(index, file.resumed);
    }

    void advance(qsizetype index, qint64 bytes)
    {
        if (!reporting())
            return;
        File &file = files[index];
        if (file.settled)
            return;
        bytes = qBound(qint64(0), bytes, file.size);
        if (bytes <= file.sent)
            return;
        packageSent += bytes - file.sent;
        file.sent = bytes;
        emit owner->progress({packageSent, packageBytes, packageResumed});
    }

    void onComplete(qsizetype index, const QiniuResponseInfo &info, const QJsonObject &resp)
    {
        qCInfo(lcUpload).noquote() << QStringLiteral("info ===== %1").arg(info.toString());
        qCInfo(lcUpload).noquote()
            << QStringLiteral("resp ===== %1")
                   .arg(QString::fromUtf8(QJsonDocument(resp).toJson(QJsonDocument::Compact)));
        if (!owner)
            return; // the batch deleted the clients it still had
        File &file = files[index];
        if (QObject *home = std::exchange(file.home, nullptr))
            home->deleteLater();
        if (!reporting() || file.settled)
            return;
        file.settled = true;
        const QJsonValue key = resp.value(QLatin1String("key"));
        if (info.isOk() && key.isString()) {
            results.append(key.toString().section(QLatin1Char('/'), 0, 0));
            if (++arrived == files.size())
                emit owner->finished(results);
            return;
        }
        emit owner->fileFailed(file.file.key, reasonOf(info));
    }
};

UploadBatch::UploadBatch(QiniuConfig config, QString token, QObject *parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
{
    m_state->owner = this;
    m_state->config = std::move(config);
    m_state->token = std::move(token);
}

UploadBatch::~UploadBatch()
{
    m_state->stopped.store(true, std::memory_order_relaxed);
    m_state->owner = nullptr;
    // The clients go on their thread, aborting their requests; what they had posted here finds
    // no batch.
    for (State::File &file : m_state->files) {
        if (QObject *home = std::exchange(file.home, nullptr))
            home->deleteLater();
    }
}

void UploadBatch::start(const QList<UploadFile> &files)
{
    State &state = *m_state;
    if (state.started) {
        qCWarning(lcUpload) << "an upload batch was started twice; the second list is ignored";
        return;
    }
    state.started = true;
    if (isStopped())
        return;

    state.files.reserve(files.size());
    for (const UploadFile &upload : files) {
        State::File file;
        file.file = upload;
        file.package = isPackageKey(upload.key);
        if (file.package) {
            file.size = qMax(qint64(0), QFileInfo(upload.path).size());
            state.packageBytes += file.size;
        }
        state.files.append(std::move(file));
    }

    // Every file at once, each through a client of its own on the upload thread; what a client
    // reports is posted back here.
    QObject *anchor = uploadAnchor();
    for (qsizetype index = 0; index < state.files.size(); ++index) {
        State::File &file = state.files[index];
        QiniuUploadOptions options;
        if (file.package) {
            options.progressHandler = [shared = m_state, index](const QString &, float percent) {
                onMainThread([shared, index, percent] { shared->onProgress(index, percent); });
            };
            options.resumedHandler = [shared = m_state, index](const QString &, qint64 bytes) {
                onMainThread([shared, index, bytes] { shared->onResumed(index, bytes); });
            };
        }
        options.cancellationSignal = [shared = m_state] {
            return shared->stopped.load(std::memory_order_relaxed);
        };
        QiniuUpCompletionHandler completion = [shared = m_state,
                                               index](const QiniuResponseInfo &info,
                                                      const QString &, const QJsonObject &resp) {
            onMainThread([shared, index, info, resp] { shared->onComplete(index, info, resp); });
        };
        file.home = new QObject;
        file.home->moveToThread(anchor->thread());
        QMetaObject::invokeMethod(
            file.home,
            [home = file.home, config = state.config, upload = file.file, token = state.token,
             options = std::move(options), completion = std::move(completion)]() mutable {
                auto *client = new QiniuStorageClient(config, home);
                client->putFile(upload.path, upload.key, token, std::move(options),
                                std::move(completion));
            },
            Qt::QueuedConnection);
    }
}

void UploadBatch::stop()
{
    const std::shared_ptr<State> state = m_state;
    if (state->stopped.exchange(true, std::memory_order_relaxed))
        return;
    // The clients see the flag through their cancellation signal and abandon their uploads; what
    // they report afterwards is dropped, so each file still travelling is reported here, once.
    const QPointer<UploadBatch> self(this);
    for (State::File &file : state->files) {
        if (file.settled)
            continue;
        file.settled = true;
        emit fileFailed(file.file.key, UploadFailureReason::Stopped);
        if (!self)
            return;
    }
}

bool UploadBatch::isStopped() const
{
    return m_state->stopped.load(std::memory_order_relaxed);
}
