// The upload operations of the shared state: batches of files, one storage client per file.
#include "service/TSVQiniuManager.h"

#include "upload/QiNiuUploadHelper.h"
#include "upload/QiniuStorageClient.h"

#include <QJsonDocument>
#include <QLoggingCategory>

#include <memory>

Q_LOGGING_CATEGORY(lcUpload, "plumex.upload")

namespace {

const QString kStopped = QStringLiteral("isStop");

// Everything one call of uploadFiles owns; touched on the main thread only.
struct Batch
{
    QStringList results;
    qsizetype arrived = 0;
    qsizetype total = 0;
    TSVQiniuManager::UploadComplete complete;
    TSVQiniuManager::UploadFailure isFailure;
};

// Only a package reports progress: the key's text after its last "." is exactly "ipa" or "apk".
bool isPackageKey(const QString &key)
{
    const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QStringView extension = QStringView(key).mid(dot + 1);
    return extension == QLatin1String("ipa") || extension == QLatin1String("apk");
}

// The first "/" part of the key the service confirmed; none without a key (failure or stop).
std::optional<QString> outcomeOf(const QJsonObject &reply)
{
    const QJsonValue key = reply.value(QLatin1String("key"));
    if (!key.isString())
        return std::nullopt;
    return key.toString().section(QLatin1Char('/'), 0, 0);
}

// A file's outcome goes to the holder's handlers only while they are its own batch's.
void report(quint64 batch, const std::optional<QString> &outcome)
{
    const QiNiuUploadHelper &helper = QiNiuUploadHelper::sharedInstance();
    if (!helper.isCurrentBatch(batch))
        return;
    if (!outcome || *outcome == kStopped) {
        if (helper.singleFailureBlock())
            helper.singleFailureBlock()();
    } else if (helper.singleSuccessBlock()) {
        helper.singleSuccessBlock()(*outcome);
    }
}

} // namespace

void TSVQiniuManager::startUploadFiles(const QList<QVariantMap> &files, UploadProgress progress,
                                       UploadComplete complete, UploadFailure isFailure)
{
    uploadFiles(files, std::move(progress), std::move(complete), std::move(isFailure));
}

void TSVQiniuManager::uploadFiles(const QList<QVariantMap> &files, UploadProgress progress,
                                  UploadComplete complete, UploadFailure isFailure)
{
    if (files.isEmpty())
        return;
    auto state = std::make_shared<Batch>();
    state->total = files.size();
    state->complete = std::move(complete);
    state->isFailure = std::move(isFailure);

    QiNiuUploadHelper &helper = QiNiuUploadHelper::sharedInstance();
    const quint64 batch = helper.beginBatch(
        [state](const QString &text) {
            state->results.append(text);
            if (++state->arrived == state->total && state->complete)
                state->complete(state->results);
        },
        [state] {
            if (state->isFailure)
                state->isFailure();
        });

    // A superseded batch reports nothing, its progress included.
    UploadProgress batchProgress;
    if (progress) {
        batchProgress = [batch, progress = std::move(progress)](float percent) {
            if (QiNiuUploadHelper::sharedInstance().isCurrentBatch(batch))
                progress(percent);
        };
    }
    for (const QVariantMap &file : files)
        uploadFile(file, batchProgress,
                   [batch](const std::optional<QString> &outcome) { report(batch, outcome); });
}

void TSVQiniuManager::uploadFile(const QVariantMap &file, UploadProgress progress,
                                 FileComplete complete)
{
    auto *client = new QiniuStorageClient(QiniuConfig::defaultConfig(), this);

    QiniuUploadOptions options;
    if (progress) {
        options.progressHandler = [progress = std::move(progress)](const QString &key,
                                                                   float percent) {
            if (isPackageKey(key))
                progress(percent);
        };
    }
    // A stop is reported at once, from the event loop; the client then completes the file
    // without a reply body, which reports a second time.
    options.cancellationSignal = [this, complete] {
        const bool stop = isCancelUpload();
        if (stop && complete) {
            QMetaObject::invokeMethod(
                this, [complete] { complete(kStopped); }, Qt::QueuedConnection);
        }
        return stop;
    };

    client->putFile(
        file.value(QStringLiteral("filePath")).toString(),
        file.value(QStringLiteral("fileKey")).toString(), uploadToken(), std::move(options),
        [client, complete](const QiniuResponseInfo &info, const QString &,
                           const QJsonObject &resp) {
            qCInfo(lcUpload).noquote() << QStringLiteral("info ===== %1").arg(info.toString());
            qCInfo(lcUpload).noquote()
                << QStringLiteral("resp ===== %1")
                       .arg(QString::fromUtf8(QJsonDocument(resp).toJson(QJsonDocument::Compact)));
            client->deleteLater();
            if (complete)
                complete(outcomeOf(resp));
        });
}
