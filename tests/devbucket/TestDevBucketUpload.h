#pragma once

#include "DevBucketTestCase.h"

// tst_devbucket_upload: the three ways objects come in (form, resumable v1, multipart v2) and
// what resumable uploads keep between requests.
// The slots live in the *Tests.cpp file of their topic.
class TestDevBucketUpload : public DevBucketTestCase
{
    Q_OBJECT

private slots:
    // FormUploadTests.cpp
    void tokenChecks_data();
    void tokenChecks();
    void formUploadThenDownload_data();
    void formUploadThenDownload();
    void formUploadChecksCrc32();
    void formUploadAcceptsChunkedBody();
    void malformedFormIsRefused_data();
    void malformedFormIsRefused();
    void returnBodyIsRendered();
    void uploadWithoutKey_data();
    void uploadWithoutKey();
    void parallelUploads();
    void insertOnlyUploads_data();
    void insertOnlyUploads();

    // ResumableV1Tests.cpp
    void resumableV1();
    void bputRefusesStaleContext_data();
    void bputRefusesStaleContext();

    // MultipartV2Tests.cpp
    void resumableV2();
    void v2Errors_data();
    void v2Errors();

    // ResumableSessionTests.cpp
    void resumableUploadsMoveTheirPieces_data();
    void resumableUploadsMoveTheirPieces();
    void contextsSurviveRestart();
};
