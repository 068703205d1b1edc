/*
 * Gives the single manager instance and copies a fetched configuration into its storage fields,
 * copying the upload token only when asked.
 */
#include "service/TSVQiniuManager.h"

TSVQiniuManager &TSVQiniuManager::shareManager()
{
    // Function-local static: created once, thread-safe, never destroyed before exit handlers.
    static TSVQiniuManager *instance = new TSVQiniuManager;
    return *instance;
}

void TSVQiniuManager::applyConfig(const ConfigModel &config, TokenCopy token)
{
    m_qiniuAccessKey = config.qiniu_access_key;
    m_qiniuSecretKey = config.qiniu_secret_key;
    m_qiniuBucketName = config.qiniu_bucket_name;
    m_qiniuBaseURL = config.qiniu_base_url;
    m_qiniuHttpsURL = config.qiniu_https_url;
    m_isCloseDelete = config.is_close_delete;
    // With Skip the current publish run's token stays as it was.
    if (token == TokenCopy::Take)
        m_uploadToken = config.qiniuUpToken;
}
