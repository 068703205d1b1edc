/*
 * Keeps one process-wide instance that is never freed. beginBatch() replaces both handlers and
 * increments the batch number.
 */
#include "upload/QiNiuUploadHelper.h"

QiNiuUploadHelper &QiNiuUploadHelper::sharedInstance()
{
    static QiNiuUploadHelper *instance = new QiNiuUploadHelper;
    return *instance;
}

quint64 QiNiuUploadHelper::beginBatch(SuccessBlock success, FailureBlock failure)
{
    m_singleSuccessBlock = std::move(success);
    m_singleFailureBlock = std::move(failure);
    return ++m_batch;
}
