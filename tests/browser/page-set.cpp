// Builds the install page set of one package the way a publish run does, for the browser checks:
// the package is read with the package reader, its profile gives the page's device restriction,
// and the install page builder writes the set.
//
//   plumex-browser-page-set TEMPLATE_FOLDER PACKAGE DESTINATION HTTP_DOMAIN STAMP
//
// Prints one JSON object: the set's folder and addresses, and what the read found out about the
// profile. Exit status 1, with the reason on standard error, when no page set was written.
#include "inspect/PackageReader.h"
#include "workflow/PageSetBuilder.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

QString profileStateName(PackageIdentity::ProfileState state)
{
    switch (state) {
    case PackageIdentity::ProfileState::NotRead:
        return QStringLiteral("not-read");
    case PackageIdentity::ProfileState::Missing:
        return QStringLiteral("missing");
    case PackageIdentity::ProfileState::Unreadable:
        return QStringLiteral("unreadable");
    case PackageIdentity::ProfileState::Read:
        return QStringLiteral("read");
    }
    return {};
}

int fail(const QString &reason)
{
    QTextStream(stderr) << reason << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv); // the default icon's caption is drawn with the system fonts
    const QStringList arguments = app.arguments();
    if (arguments.size() != 6) {
        return fail(QStringLiteral("usage: plumex-browser-page-set TEMPLATE_FOLDER PACKAGE "
                                   "DESTINATION HTTP_DOMAIN STAMP"));
    }
    const QString package = arguments.at(2);

    PackageReader reader;
    PackageReadResult read;
    QObject::connect(&reader, &PackageReader::finished, &app,
                     [&read](const PackageReadResult &result) {
                         read = result;
                         QCoreApplication::quit();
                     });
    reader.read(package);
    app.exec();
    if (!read.identity)
        return fail(QStringLiteral("the package was not read: %1").arg(read.message));
    const PackageIdentity &identity = *read.identity;

    PageSetRequest request;
    request.isAndroid = identity.kind == PackageIdentity::Kind::Android;
    request.entry = {package.section(u'/', -1), package};
    request.productName = identity.displayName;
    request.shortVersion = identity.shortVersion;
    request.bundleId = identity.bundleId;
    request.iconBytes = identity.iconBytes;
    request.httpDomain = arguments.at(4);
    request.templateFolder = arguments.at(1);
    request.destinationFolder = arguments.at(3);
    request.timeStamp = arguments.at(5);
    request.dateText = QStringLiteral("2024-05-20 14:30");
    request.installServiceBaseUrl = request.httpDomain.chopped(1);
    request.installSignSuffix = QStringLiteral("abcd");
    if (!request.isAndroid)
        request.deviceRestriction = PageSetBuilder::deviceRestrictionOf(identity);

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    if (!outcome)
        return fail(QStringLiteral("no page set: %1").arg(outcome.message));
    const PageSet &set = *outcome.pageSet;
    QJsonObject answer{
        {QStringLiteral("folder"), set.folder},
        {QStringLiteral("pageAddress"), set.pageAddress},
        {QStringLiteral("manifestAddress"), set.manifestAddress},
        {QStringLiteral("profileState"), profileStateName(identity.profileState)},
        {QStringLiteral("profileProblem"), identity.profileProblem},
        {QStringLiteral("devices"),
         QJsonArray::fromStringList(identity.profile ? identity.profile->devices : QStringList())},
    };
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return fail(QStringLiteral("standard output is closed"));
    out.write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    return 0;
}
