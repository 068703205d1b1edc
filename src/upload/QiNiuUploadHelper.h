#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// The process-wide holder of the running upload batch's two per-file handlers. Each batch
// installs its handlers under a fresh batch number; a file reports through them only while
// they still belong to its own batch, so a file of an earlier batch can never count toward,
// or fail, a later one.
class QiNiuUploadHelper
{
public:
    using SuccessBlock = std::function<void(const QString &text)>;
    using FailureBlock = std::function<void()>;

    static QiNiuUploadHelper &sharedInstance();

    QiNiuUploadHelper(const QiNiuUploadHelper &) = delete;
    QiNiuUploadHelper &operator=(const QiNiuUploadHelper &) = delete;

    const SuccessBlock &singleSuccessBlock() const { return m_singleSuccessBlock; }
    const FailureBlock &singleFailureBlock() const { return m_singleFailureBlock; }

    // Installs a new batch's handlers and returns that batch's number.
    quint64 beginBatch(SuccessBlock success, FailureBlock failure);
    bool isCurrentBatch(quint64 batch) const { return batch == m_batch; }

private:
    QiNiuUploadHelper() = default;

    SuccessBlock m_singleSuccessBlock;
    FailureBlock m_singleFailureBlock;
    quint64 m_batch = 0;
};
