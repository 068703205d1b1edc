#pragma once

#include "DevBucketTestCase.h"

// tst_devbucket_storage: objects on disk, their download and their management.
// The slots live in the *Tests.cpp file of their topic.
class TestDevBucketStorage : public DevBucketTestCase
{
    Q_OBJECT

private slots:
    // StorageTests.cpp
    void droppedUploadsLeaveNothing_data();
    void droppedUploadsLeaveNothing();
    void unsafeKeysStayInsideTheDataFolder_data();
    void unsafeKeysStayInsideTheDataFolder();
    void largeUploadStreams();
    void restartKeepsObjects();
    void singleFileObjectsStillServe();

    // DownloadTests.cpp
    void downloadRanges_data();
    void downloadRanges();
    void downloadRangesAcrossPieces_data();
    void downloadRangesAcrossPieces();
    void replacedObjectStaysReadableWhileDownloading();

    // ManagementTests.cpp
    void listPagesByPrefix();
    void statAndDelete();
    void batchDelete();
    void managementAuth_data();
    void managementAuth();
    void regionQueryPointsHere();
};
