#pragma once

#include "service/ChoiceModels.h"
#include "service/ReplyRecords.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <optional>

// The one process-wide home of the program's working values: the storage settings the service
// keeps for this machine, the chosen upload region and page template, the upload token of the
// current publish run and the request to stop an upload.
//
// Everything but the stop flag is read and written on the main thread only. The stop flag is also
// read by the upload workers, so it is atomic.
class TSVQiniuManager : public QObject
{
    Q_OBJECT

public:
    // The single instance, created on first use (on the main thread) and alive until exit.
    static TSVQiniuManager &shareManager();

    QString qiniuAccessKey() const { return m_qiniuAccessKey; }
    void setQiniuAccessKey(const QString &value) { m_qiniuAccessKey = value; }
    QString qiniuSecretKey() const { return m_qiniuSecretKey; }
    void setQiniuSecretKey(const QString &value) { m_qiniuSecretKey = value; }
    QString qiniuBucketName() const { return m_qiniuBucketName; }
    void setQiniuBucketName(const QString &value) { m_qiniuBucketName = value; }
    // The bucket's public http domain exactly as entered; an address is this text plus the key.
    QString qiniuBaseURL() const { return m_qiniuBaseURL; }
    void setQiniuBaseURL(const QString &value) { m_qiniuBaseURL = value; }
    QString qiniuHttpsURL() const { return m_qiniuHttpsURL; }
    void setQiniuHttpsURL(const QString &value) { m_qiniuHttpsURL = value; }
    // Exactly "1" switches the clean-up of old uploads off; anything else leaves it available.
    QString isCloseDelete() const { return m_isCloseDelete; }
    void setIsCloseDelete(const QString &value) { m_isCloseDelete = value; }
    bool cleanUpSwitchedOff() const { return m_isCloseDelete == QLatin1String("1"); }

    const std::optional<HostModel> &hostModel() const { return m_hostModel; }
    void setHostModel(const HostModel &value) { m_hostModel = value; }
    const std::optional<HtmlModel> &htmlModel() const { return m_htmlModel; }
    void setHtmlModel(const HtmlModel &value) { m_htmlModel = value; }

    QString uploadToken() const { return m_uploadToken; }
    void setUploadToken(const QString &value) { m_uploadToken = value; }

    bool isCancelUpload() const { return m_isCancelUpload.load(std::memory_order_relaxed); }
    void setIsCancelUpload(bool value) { m_isCancelUpload.store(value, std::memory_order_relaxed); }

    enum class TokenCopy
    {
        Skip,
        Take
    };
    // Copies a fetched configuration into the storage settings, each member unchanged, a missing
    // member emptying its field. The upload token is taken only at the start of a publish run.
    void applyConfig(const ConfigModel &config, TokenCopy token);

    // Upload operations, defined by the upload library (src/upload). Main thread only; every
    // handler is called on the main thread, and an empty handler is not called.
    using UploadProgress = std::function<void(float percent)>;
    using UploadComplete = std::function<void(const QStringList &results)>;
    using UploadFailure = std::function<void()>;
    // A file's outcome: the first "/" part of the stored key; none or "isStop" when it failed.
    using FileComplete = std::function<void(const std::optional<QString> &outcome)>;

    // Uploads every entry ("filePath", "fileKey") at once. Completion once, with the outcomes in
    // arrival order, after all arrived; failure on every failed or stopped file. An empty list
    // reports nothing. Returns at once.
    void startUploadFiles(const QList<QVariantMap> &files, UploadProgress progress,
                          UploadComplete complete, UploadFailure isFailure);
    void uploadFiles(const QList<QVariantMap> &files, UploadProgress progress,
                     UploadComplete complete, UploadFailure isFailure);
    // One file through a storage client of its own, set up with the region chosen now. Only a
    // package's progress (key ending in ".ipa" or ".apk") is passed on.
    void uploadFile(const QVariantMap &file, UploadProgress progress, FileComplete complete);

    // Service operations, defined by the service client (TSVQiniuManagerService.cpp). Main thread
    // only; each completion is called exactly once, on the main thread (an empty one is skipped).
    // A transport failure completes with false and "网络请求失败，请稍后再试"; a refusal (code
    // not 0) with false and the service's msg; otherwise true and the record read from the
    // reply's data: none when the reply could not be opened or its data does not fit the record.
    using StatusComplete = std::function<void(
        bool success, const std::optional<StatusModel> &record, const QString &message)>;
    using SoftComplete = std::function<void(bool success, const std::optional<SoftModel> &record,
                                            const QString &message)>;
    using DeleteComplete = std::function<void(bool success, const QString &message)>;

    // Settings kept for `machineText`, with a fresh upload token; message: the record's message.
    void getConfigData(const QString &machineText, StatusComplete complete);
    // Stores every member of `parameters` (they replace common members of the same name).
    void saveConfigData(const QVariantMap &parameters, StatusComplete complete);
    // Contact text and newer version; message "数据请求成功" on success.
    void checkUpdateDataComplete(SoftComplete complete);
    // Clean-up of old uploads (`ak`, `sk`, `bucket`); true exactly when the code reads 0.
    void deleteOneDay(const QVariantMap &parameters, DeleteComplete complete);

    // The members every request carries: "timestamp" and "soft_version".
    static QVariantMap publicArgs();
    // Whole seconds since 1970-01-01 00:00 UTC.
    static qint64 getTimestampFromSystem();
    // This machine's identifier: 32 hexadecimal digits, never empty (service/MachineId.h).
    static QString getHardwareUUID();

private:
    TSVQiniuManager() = default;

    QString m_qiniuAccessKey;
    QString m_qiniuSecretKey;
    QString m_qiniuBucketName;
    QString m_qiniuBaseURL;
    QString m_qiniuHttpsURL;
    QString m_isCloseDelete;
    std::optional<HostModel> m_hostModel;
    std::optional<HtmlModel> m_htmlModel;
    QString m_uploadToken;
    std::atomic<bool> m_isCancelUpload{false};
};
