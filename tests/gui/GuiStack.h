#pragma once

#include "TestStack.h"

#include <QString>

// The stack of the GUI tests (tests/common/TestStack): the real plumex-devbucket and
// plumex-server on 127.0.0.1, the service announcing an update above any version we build, and
// the app's deployment settings pointing at both, with the bucket as every region's upload host.
class GuiStack : public TestStack
{
public:
    // The update notice the server announces (its latest version is above any we build).
    static const QString kLatestVersion;
    static const QString kReleaseNotes; // holds a backslash-n pair, as release notes arrive
    static const QString kDownloadUrl;
    static const QString kContact;
    static const QString kHelpPage;

    GuiStack();
};
