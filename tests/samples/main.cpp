// plumex-samples: writes the project's sample packages (used by ./run and the benchmarks).
#include "SamplePackages.h"

#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("plumex-samples"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes Plumex's sample packages into FOLDER: plumex-sample.ipa and "
                       "plumex-sample.apk unless --ipa or --apk names the ones to write. Both "
                       "are signed with keys made for them and thrown away: the .ipa carries "
                       "an ad hoc provisioning profile, the .apk v1 and v2 signatures."));
    parser.addHelpOption();
    const QCommandLineOption ipa(QStringLiteral("ipa"), QStringLiteral("Write the .ipa as NAME."),
                                 QStringLiteral("NAME"));
    const QCommandLineOption apk(QStringLiteral("apk"), QStringLiteral("Write the .apk as NAME."),
                                 QStringLiteral("NAME"));
    const QCommandLineOption payload(QStringLiteral("payload-mib"),
                                     QStringLiteral("Grow the .ipa's app by N MiB of filler."),
                                     QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({ipa, apk, payload});
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("Where to write."));
    parser.process(app);

    bool numeric = false;
    const qint64 payloadMiB = parser.value(payload).toLongLong(&numeric);
    if (parser.positionalArguments().size() != 1 || !numeric || payloadMiB < 0)
        parser.showHelp(2);
    const QString folder = parser.positionalArguments().constFirst();
    const bool both = !parser.isSet(ipa) && !parser.isSet(apk);

    QList<SamplePackages::Written> written;
    if (both || parser.isSet(ipa)) {
        const QString name = both ? QStringLiteral("plumex-sample.ipa") : parser.value(ipa);
        written.append(SamplePackages::writeIpa(folder, name, {}, payloadMiB * 1024 * 1024,
                                                SamplePackages::Signing::ThrowAwayKey));
    }
    if (both || parser.isSet(apk)) {
        const QString name = both ? QStringLiteral("plumex-sample.apk") : parser.value(apk);
        written.append(
            SamplePackages::writeApk(folder, name, SamplePackages::Signing::ThrowAwayKey));
    }
    int status = 0;
    for (const SamplePackages::Written &file : std::as_const(written)) {
        if (file) {
            std::printf("%s\n", qPrintable(file.path));
        } else {
            std::fprintf(stderr, "plumex-samples: %s\n", qPrintable(file.error));
            status = 1;
        }
    }
    return status;
}
