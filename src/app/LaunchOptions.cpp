/*
 * Turns the desktop app's command line into LaunchOptions using Qt's QCommandLineParser, and
 * resolves the settings file and package paths against a given working folder. A fresh Parser is
 * built for each parse and for helpText, so both always see the same option set. asksVerbose reads
 * the raw argv bytes without any parser, so it can run before Qt has read its own options.
 */
#include "app/LaunchOptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QUrl>

namespace {

// Keeps the parser together with its two options, because isSet and value are later asked with
// these same option objects.
struct Parser
{
    Parser()
        : settings(QStringLiteral("settings"),
                   QStringLiteral("The deployment settings file (JSON)."), QStringLiteral("FILE"))
        , verbose(QStringLiteral("verbose"),
                  QStringLiteral("Write the diagnostic log to standard error."))
    {
        parser.setApplicationDescription(QStringLiteral(
            "Plumex: publish .ipa and .apk test builds with an install page.\n"
            "The files given are added to the queue; when Plumex is already running they go to "
            "that window instead."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOption(settings);
        parser.addOption(verbose);
        parser.addPositionalArgument(QStringLiteral("FILE"),
                                     QStringLiteral("An .ipa or .apk package to publish."),
                                     QStringLiteral("[FILE...]"));
    }

    QCommandLineParser parser;
    QCommandLineOption settings;
    QCommandLineOption verbose;
};

QString absolutePath(const QString &argument, const QDir &base)
{
    if (argument.startsWith(QLatin1String("file:"))) {
        const QUrl url(argument);
        if (url.isLocalFile())
            return QDir::cleanPath(url.toLocalFile());
    }
    return QDir::cleanPath(base.absoluteFilePath(argument));
}

} // namespace

LaunchOptions LaunchOptions::parse(const QStringList &arguments, const QString &workingFolder)
{
    Parser parser;
    LaunchOptions options;
    // Fails on an unknown option or on --settings given without a value; every other field then
    // keeps its default.
    if (!parser.parser.parse(arguments)) {
        options.error = parser.parser.errorText();
        return options;
    }
    options.showHelp = parser.parser.isSet(QStringLiteral("help")) ||
                       parser.parser.isSet(QStringLiteral("help-all"));
    options.showVersion = parser.parser.isSet(QStringLiteral("version"));
    options.verbose = parser.parser.isSet(parser.verbose);
    const QDir base(workingFolder);
    if (parser.parser.isSet(parser.settings)) {
        const QString settings = parser.parser.value(parser.settings);
        // "--settings=" parses with an empty value, which would otherwise resolve to the working
        // folder itself.
        if (settings.isEmpty()) {
            options.error = QStringLiteral("--settings needs a file name");
            return options;
        }
        options.settingsFile = absolutePath(settings, base);
    }
    const QStringList files = parser.parser.positionalArguments();
    for (const QString &file : files) {
        // Empty arguments are skipped for the same reason: absolutePath would turn "" into the
        // working folder.
        if (!file.isEmpty())
            options.files.append(absolutePath(file, base));
    }
    return options;
}

bool LaunchOptions::asksVerbose(int argc, const char *const *argv)
{
    // Starts at 1 to skip the program name. Only an exact "--verbose" counts, and a file named
    // "--verbose" after "--" does not.
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--")
            return false;
        if (argument == "--verbose")
            return true;
    }
    return false;
}

QString LaunchOptions::helpText()
{
    Parser parser;
    return parser.parser.helpText();
}
