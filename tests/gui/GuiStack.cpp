/*
 * Builds the test stack's options from a fixed update notice and help page. The service's "update"
 * settings carry the version, notes, download address and contact, the client settings carry the
 * help page, and backup uploads go to 127.0.0.1.
 */
#include "GuiStack.h"

#include <QJsonObject>

const QString GuiStack::kLatestVersion = QStringLiteral("99.0.0");
const QString GuiStack::kReleaseNotes = QStringLiteral("修复上传问题\\n新增模板");
const QString GuiStack::kDownloadUrl = QStringLiteral("https://plumex.example/download");
const QString GuiStack::kContact = QStringLiteral("联系我们：support@plumex.example");
const QString GuiStack::kHelpPage = QStringLiteral("https://plumex.example/help/");

// The designated initializers must follow the member order of TestStack::Options, as C++ requires;
// members left out keep their defaults.
GuiStack::GuiStack()
    : TestStack(Options{
          .serviceSettings = {{QStringLiteral("update"),
                               QJsonObject{{QStringLiteral("latestVersion"), kLatestVersion},
                                           {QStringLiteral("notes"), kReleaseNotes},
                                           {QStringLiteral("downloadUrl"), kDownloadUrl},
                                           {QStringLiteral("contact"), kContact}}}},
          .clientSettings = {{QStringLiteral("helpPageUrl"), kHelpPage}},
          .backupUploadHostName = QStringLiteral("127.0.0.1")})
{
}
