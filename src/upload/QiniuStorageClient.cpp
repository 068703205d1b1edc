#include "upload/QiniuStorageClient.h"

#include "upload/HttpPoster.h"
#include "upload/UploadTask.h"

#include <QNetworkAccessManager>

#include <algorithm>
#include <array>

QString QiniuResponseInfo::toString() const
{
    return QStringLiteral("{status: %1, reqId: %2, host: %3, error: %4}")
        .arg(statusCode)
        .arg(reqId, host, error);
}

bool qiniuShouldRetry(int statusCode)
{
    // Answers that another attempt cannot change: not implemented, bandwidth over quota, too
    // frequent, callback failed, and the service's own 6xx/7xx verdicts.
    static constexpr std::array<int, 14> kFinal{501, 509, 573, 579, 608, 612, 614,
                                                616, 618, 630, 631, 632, 640, 701};
    if (statusCode == QiniuResponseInfo::kNetworkError)
        return true;
    return statusCode >= 500 && std::find(kFinal.begin(), kFinal.end(), statusCode) == kFinal.end();
}

QiniuStorageClient::QiniuStorageClient(QiniuConfig config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_poster(new HttpPoster(this))
    , m_network(new QNetworkAccessManager(this))
{
    // Uploads go through the poster, which never follows a redirect; asked for an object, the
    // bucket's redirect is its answer as well, not a reason to ask elsewhere.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QiniuStorageClient::~QiniuStorageClient()
{
    // Uploads first: they let go of their replies, which belong to the poster and the network
    // manager.
    qDeleteAll(findChildren<UploadTask *>(Qt::FindDirectChildrenOnly));
}

void QiniuStorageClient::putFile(const QString &filePath, const QString &key, const QString &token,
                                 QiniuUploadOptions options, QiniuUpCompletionHandler completion)
{
    auto *task =
        new UploadTask(m_poster, m_network, m_config,
                       {filePath, key, token, std::move(options), std::move(completion)}, this);
    QTimer::singleShot(0, task, &UploadTask::start);
}
