#pragma once

#include "DevBucketTestCase.h"

// tst_devbucket_admin: faults, the request log, traffic shaping and the program's options.
// The slots live in the *Tests.cpp file of their topic.
class TestDevBucketAdmin : public DevBucketTestCase
{
    Q_OBJECT

private slots:
    // AdminTests.cpp
    void faultsAndRequestLog();
    void faultFromCommandLine();
    void dropReplyCarriesOutTheRequest_data();
    void dropReplyCarriesOutTheRequest();

    // ShapingTests.cpp
    void shapingSlowsAnswers();
    void sharedShapingIsOneLink();

    // ProcessTests.cpp
    void settingsFile();
    void contextLifetime_data();
    void contextLifetime();
    void badOptionsAreRefused_data();
    void badOptionsAreRefused();
    void serverDiesWithTheTestProcess();
};
