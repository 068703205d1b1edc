#pragma once

#include "service/ChoiceModels.h"
#include "service/ReplyRecords.h"

#include <QObject>
#include <QString>

#include <atomic>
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
