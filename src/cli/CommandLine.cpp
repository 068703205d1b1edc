/*
 * Turns the plumex-cli argument list into an Invocation or a usage error, and builds the help
 * text. parseCommandLine first splits the arguments into options and positionals, checking each
 * option against one table that records whether it takes a value. It then settles help and
 * version, picks the command (joining config with its action), and rejects any option that command
 * does not accept. Only after that does it check each command's own values. Package files go
 * through the queue's intake rule in refusedPackages, and publish and check share readFloors for
 * their floors.
 */
#include "cli/CommandLine.h"

#include "service/DeploymentSettings.h"
#include "workflow/QueueEntry.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>

namespace {

// One entry of the option table: the name without its leading "--", and whether it consumes a
// value, given either after "=" or as the next argument.
struct KnownOption
{
    const char *name;
    bool takesValue;
};

// Every option any command knows; which command accepts which is checked afterwards.
constexpr KnownOption kOptions[] = {
    {"settings", true},
    {"verbose", false},
    {"help", false},
    {"version", false},
    {"json", false},
    {"region", true},
    {"template", true},
    {"access-key", true},
    {"secret-key", true},
    {"bucket", true},
    {"secret-key-file", true},
    {"base-url", true},
    {"https-url", true},
    {"android-details", false},
    {"no-android-details", false},
    {"retries", true},
    {"strict", false},
    {"ios-floor", true},
    {"android-floor", true},
};

// More retries than this would wait for hours at the longest pause; a typo more likely.
constexpr int kMostRetries = 100;
// No Android API level comes near this; a typo more likely.
constexpr int kHighestApiLevel = 1000;

// A linear search of kOptions by exact name. It returns a pointer into the constexpr table, which
// stays valid for the program's life. A name not in the table gives null, which parseCommandLine
// reports as an unknown option.
const KnownOption *findOption(const QString &name)
{
    for (const KnownOption &option : kOptions) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

// Options every command accepts; parseCommandLine appends optionsOf(command) to these before
// checking each option given.
const QStringList kGlobalOptions{QStringLiteral("settings"), QStringLiteral("verbose"),
                                 QStringLiteral("help"), QStringLiteral("version")};

// The reason appended after the first refused file's name in refusedPackages' error.
const QString kWrongKind = QStringLiteral("仅支持ipa或apk文件");

// The options a command accepts besides the global ones.
QStringList optionsOf(const QString &command)
{
    // Commands are matched by the string parseCommandLine built, so config's actions arrive here
    // as "config show" and "config set".
    if (command == QLatin1String("publish"))
        return {QStringLiteral("json"),
                QStringLiteral("region"),
                QStringLiteral("template"),
                QStringLiteral("android-details"),
                QStringLiteral("no-android-details"),
                QStringLiteral("retries"),
                QStringLiteral("strict"),
                QStringLiteral("ios-floor"),
                QStringLiteral("android-floor")};
    if (command == QLatin1String("check"))
        return {QStringLiteral("json"), QStringLiteral("ios-floor"),
                QStringLiteral("android-floor")};
    if (command == QLatin1String("inspect") || command == QLatin1String("config show"))
        return {QStringLiteral("json")};
    if (command == QLatin1String("config set"))
        return {QStringLiteral("access-key"),      QStringLiteral("secret-key"),
                QStringLiteral("secret-key-file"), QStringLiteral("bucket"),
                QStringLiteral("base-url"),        QStringLiteral("https-url")};
    // machine-id and any unknown command accept only the global options. An unknown command given
    // any other option therefore fails on that option before it can fail as an unknown command.
    return {};
}

// The packages must be of the kinds Plumex publishes, by the queue's own rule.
QString refusedPackages(const QStringList &files)
{
    // Only the first refused file is named, even when several are refused; an empty result means
    // every file passed.
    const IntakeResult intake = intakeDroppedPaths(files);
    if (intake.refused.isEmpty())
        return {};
    return QStringLiteral("unsupported package %1: %2")
        .arg(intake.refused.constFirst(), kWrongKind);
}

// The invocation is left empty, so the result converts to false and callers report error with exit
// status 2.
ParsedCommandLine fail(const QString &error)
{
    return {std::nullopt, error};
}

// --ios-floor and --android-floor into the invocation; a usage error, or empty.
QString readFloors(const QMap<QString, QString> &options, Invocation &invocation)
{
    // The floor must be one to four dot-separated numbers of one to six digits each. For example,
    // "15", "15.0" and "16.4.1" pass, while "15." and "v15" fail. The text is stored as given, not
    // normalised.
    if (options.contains(QStringLiteral("ios-floor"))) {
        // The form the deployment settings' iosMinimumOsFloor takes.
        static const QRegularExpression version(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}$"));
        const QString given = options.value(QStringLiteral("ios-floor"));
        if (!version.match(given).hasMatch())
            return QStringLiteral("--ios-floor must be a version (numbers separated by dots, like "
                                  "15.0), not %1")
                .arg(given);
        invocation.iosFloor = given;
    }
    if (options.contains(QStringLiteral("android-floor"))) {
        const QString given = options.value(QStringLiteral("android-floor"));
        // For example, "24" passes, while "0", "1001" and "24a" fail.
        bool number = false;
        const int value = given.toInt(&number);
        if (!number || value < 1 || value > kHighestApiLevel)
            return QStringLiteral("--android-floor must be an API level from 1 to %1 (like 24), "
                                  "not %2")
                .arg(kHighestApiLevel)
                .arg(given);
        // Each floor is set only when its option is given, so an absent one stays empty and the
        // check falls back to the deployment settings' floor.
        invocation.androidFloor = value;
    }
    // An empty string means both floors were accepted; callers test isEmpty.
    return {};
}

} // namespace

// An exact, case-sensitive lookup: each region name and its id both map to the name, so "z1" and
// 华北 give the same result. "Z1" or " z1" give none.
std::optional<QString> regionNamed(const QString &text)
{
    static const QMap<QString, QString> regions{
        {QStringLiteral("华东"), QStringLiteral("华东")},
        {QStringLiteral("z0"), QStringLiteral("华东")},
        {QStringLiteral("华北"), QStringLiteral("华北")},
        {QStringLiteral("z1"), QStringLiteral("华北")},
        {QStringLiteral("华南"), QStringLiteral("华南")},
        {QStringLiteral("z2"), QStringLiteral("华南")},
        {QStringLiteral("北美"), QStringLiteral("北美")},
        {QStringLiteral("na0"), QStringLiteral("北美")},
    };
    const auto found = regions.constFind(text);
    if (found == regions.cend())
        return std::nullopt;
    return *found;
}

ParsedCommandLine parseCommandLine(const QStringList &arguments)
{
    // QMap keeps one value per name, so a repeated option keeps its last value; for example,
    // "--retries 2 --retries 5" gives 5.
    QMap<QString, QString> options;
    QStringList positional;
    bool endOfOptions = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Everything after "--", anything not starting with "-", and a lone "-" count as
        // positionals, so file names can follow "--" even when they begin with a dash.
        if (endOfOptions || !argument.startsWith(u'-') || argument == QLatin1String("-")) {
            positional.append(argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            endOfOptions = true;
            continue;
        }
        // -h is the only short option; any other single-dash argument fails just below.
        if (argument == QLatin1String("-h")) {
            options.insert(QStringLiteral("help"), QString());
            continue;
        }
        if (!argument.startsWith(QLatin1String("--")))
            return fail(QStringLiteral("unknown option: %1").arg(argument));
        // The name is the text between "--" and the first "=". For "--region=z1", equals is 8 and
        // mid(2, 6) gives "region"; without "=", mid(2, -1) takes the rest.
        const qsizetype equals = argument.indexOf(u'=');
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        const KnownOption *option = findOption(name);
        if (!option)
            return fail(QStringLiteral("unknown option: --%1").arg(name));
        QString value;
        if (option->takesValue) {
            if (equals >= 0) {
                value = argument.mid(equals + 1);
            } else if (i + 1 < arguments.size()) {
                // A value-taking option consumes the next argument even when it starts with "-".
                // This is how "--secret-key -" gets "-" as its value.
                value = arguments.at(++i);
            } else {
                return fail(QStringLiteral("option --%1 needs a value").arg(name));
            }
        } else if (equals >= 0) {
            return fail(QStringLiteral("option --%1 takes no value").arg(name));
        }
        // Flags are stored with an empty value; only their presence is tested later.
        options.insert(name, value);
    }

    Invocation invocation;
    invocation.settingsFile = options.value(QStringLiteral("settings"));
    invocation.verbose = options.contains(QStringLiteral("verbose"));
    // "--settings=" or "--settings" followed by an empty argument fails. Without the option,
    // settingsFile stays empty, which means the search path.
    if (options.contains(QStringLiteral("settings")) && invocation.settingsFile.isEmpty())
        return fail(QStringLiteral("option --settings needs a file"));
    // --help takes precedence over --version and over any command, and the first positional
    // becomes the topic, so "publish --help" shows publish's help. Help and version return before
    // the per-command option check, so any known option passes with them.
    if (options.contains(QStringLiteral("help"))) {
        invocation.command = Invocation::Command::Help;
        invocation.helpTopic = positional.value(0);
        return {invocation, {}};
    }
    if (options.contains(QStringLiteral("version"))) {
        invocation.command = Invocation::Command::Version;
        return {invocation, {}};
    }
    if (positional.isEmpty())
        return fail(QStringLiteral("no command given"));

    // The first positional is the command; whatever remains is that command's arguments.
    QString command = positional.takeFirst();
    if (command == QLatin1String("help")) {
        invocation.command = Invocation::Command::Help;
        invocation.helpTopic = positional.value(0);
        return {invocation, {}};
    }
    // config needs an action. command becomes "config show" or "config set", the form optionsOf
    // and the branches below match.
    if (command == QLatin1String("config")) {
        if (positional.isEmpty())
            return fail(QStringLiteral("config: say show or set"));
        const QString action = positional.takeFirst();
        if (action != QLatin1String("show") && action != QLatin1String("set"))
            return fail(QStringLiteral("config: unknown action %1 (say show or set)").arg(action));
        command += u' ' + action;
    }

    // Each given option must be global or one the command accepts; for example, "check --retries
    // 3" fails with "check does not take --retries".
    const QStringList accepted = kGlobalOptions + optionsOf(command);
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        if (!accepted.contains(it.key()))
            return fail(QStringLiteral("%1 does not take --%2").arg(command, it.key()));
    }
    // Only commands whose option list includes json can reach here with it set.
    invocation.json = options.contains(QStringLiteral("json"));

    if (command == QLatin1String("publish")) {
        invocation.command = Invocation::Command::Publish;
        if (positional.isEmpty())
            return fail(QStringLiteral("publish: no package files given"));
        if (const QString refused = refusedPackages(positional); !refused.isEmpty())
            return fail(refused);
        invocation.files = positional;
        // The stored region is always the name form, whichever spelling was given.
        if (options.contains(QStringLiteral("region"))) {
            const QString given = options.value(QStringLiteral("region"));
            invocation.region = regionNamed(given);
            if (!invocation.region)
                return fail(
                    QStringLiteral("unknown region %1 (say 华东, 华北, 华南 or 北美, or z0, "
                                   "z1, z2, na0)")
                        .arg(given));
        }
        if (options.contains(QStringLiteral("template"))) {
            const QString given = options.value(QStringLiteral("template"));
            bool number = false;
            const int value = given.toInt(&number);
            // For example, "4" passes, while "0", "5" and "two" fail.
            if (!number || value < 1 || value > 4)
                return fail(QStringLiteral("--template must be 1, 2, 3 or 4, not %1").arg(given));
            invocation.templateNumber = value;
        }
        const bool details = options.contains(QStringLiteral("android-details"));
        const bool noDetails = options.contains(QStringLiteral("no-android-details"));
        // Giving neither flag leaves androidDetails empty, so the desktop app's remembered choice
        // applies. Otherwise it is true for --android-details and false for --no-android-details.
        if (details && noDetails)
            return fail(QStringLiteral("publish: --android-details and --no-android-details "
                                       "exclude each other"));
        if (details || noDetails)
            invocation.androidDetails = details;
        if (options.contains(QStringLiteral("retries"))) {
            const QString given = options.value(QStringLiteral("retries"));
            bool number = false;
            const int value = given.toInt(&number);
            // For example, "0" and "100" pass, while "-1", "101" and "three" fail.
            if (!number || value < 0 || value > kMostRetries)
                return fail(QStringLiteral("--retries must be a whole number from 0 to %1, not %2")
                                .arg(kMostRetries)
                                .arg(given));
            invocation.retries = value;
        }
        invocation.strict = options.contains(QStringLiteral("strict"));
        // The floors are read after every other publish option, so an earlier option's error is
        // the one reported.
        if (const QString error = readFloors(options, invocation); !error.isEmpty())
            return fail(error);
        return {invocation, {}};
    }
    if (command == QLatin1String("check")) {
        invocation.command = Invocation::Command::Check;
        if (positional.isEmpty())
            return fail(QStringLiteral("check: no package files given"));
        if (const QString refused = refusedPackages(positional); !refused.isEmpty())
            return fail(refused);
        invocation.files = positional;
        if (const QString error = readFloors(options, invocation); !error.isEmpty())
            return fail(error);
        return {invocation, {}};
    }
    if (command == QLatin1String("inspect")) {
        invocation.command = Invocation::Command::Inspect;
        // Zero files and two or more files fail alike.
        if (positional.size() != 1)
            return fail(QStringLiteral("inspect: give exactly one package file"));
        if (const QString refused = refusedPackages(positional); !refused.isEmpty())
            return fail(refused);
        invocation.files = positional;
        return {invocation, {}};
    }

    // The remaining commands take no positionals. An unknown command followed by arguments fails
    // here as "unexpected argument" before it can reach the unknown-command error.
    if (!positional.isEmpty())
        return fail(QStringLiteral("%1: unexpected argument %2").arg(command, positional.first()));
    if (command == QLatin1String("machine-id")) {
        invocation.command = Invocation::Command::MachineId;
        return {invocation, {}};
    }
    if (command == QLatin1String("config show")) {
        invocation.command = Invocation::Command::ConfigShow;
        return {invocation, {}};
    }
    if (command == QLatin1String("config set")) {
        invocation.command = Invocation::Command::ConfigSet;
        // options.value gives an empty string for a missing option, so a missing and an empty
        // required option fail alike.
        for (const char *required : {"access-key", "bucket", "base-url"}) {
            const QString name = QString::fromLatin1(required);
            if (options.value(name).isEmpty())
                return fail(QStringLiteral("config set: --%1 is required").arg(name));
        }
        const bool secretGiven = options.contains(QStringLiteral("secret-key"));
        const bool secretFileGiven = options.contains(QStringLiteral("secret-key-file"));
        // Exactly one source is allowed: giving both --secret-key and --secret-key-file fails, and
        // so does giving neither.
        if (secretGiven == secretFileGiven)
            return fail(QStringLiteral(
                "config set: give the secret key once, with --secret-key SK, --secret-key - "
                "(read from standard input) or --secret-key-file FILE"));
        invocation.accessKey = options.value(QStringLiteral("access-key"));
        invocation.bucket = options.value(QStringLiteral("bucket"));
        invocation.baseUrl = options.value(QStringLiteral("base-url"));
        invocation.httpsUrl = options.value(QStringLiteral("https-url"));
        if (secretFileGiven) {
            invocation.secretSource = Invocation::SecretSource::File;
            invocation.secretKeyFile = options.value(QStringLiteral("secret-key-file"));
        } else if (options.value(QStringLiteral("secret-key")) == QLatin1String("-")) {
            invocation.secretSource = Invocation::SecretSource::StandardIn;
        } else {
            invocation.secretSource = Invocation::SecretSource::Argument;
            invocation.secretKey = options.value(QStringLiteral("secret-key"));
            // "--secret-key=" with nothing after it is refused here; the other sources check for
            // emptiness when they are read.
            if (invocation.secretKey.isEmpty())
                return fail(QStringLiteral("config set: the secret key is empty"));
        }
        return {invocation, {}};
    }
    return fail(QStringLiteral("unknown command: %1").arg(command));
}

QString usageText(const QString &topic)
{
    // The search path is joined with a newline and indentation so that each entry lines up under
    // the overview's "that exists of" line, where it fills %1.
    const QString searchPath = DeploymentSettings::searchPath().join(QStringLiteral("\n      "));
    const QString publish = QStringLiteral(
        "plumex-cli [--settings FILE] publish [--region R] [--template N]\n"
        "           [--android-details | --no-android-details] [--retries N] [--strict]\n"
        "           [--ios-floor VERSION] [--android-floor N] [--json] FILE...\n"
        "  Publishes each package (.ipa or .apk) in order with the storage settings and upload\n"
        "  token the Plumex service keeps for this machine, and prints one line per package:\n"
        "  its name, a tab and its install page address. On a terminal a progress bar shows\n"
        "  rate and time left. A package that fails is reported and the others still go.\n"
        "  --region R     upload region for this run: 华东 (or z0), 华北 (z1), 华南 (z2),\n"
        "                 北美 (na0). Default: the region the desktop app remembers (华东).\n"
        "  --template N   install page template 1 to 4 for this run. Default: the desktop\n"
        "                 app's remembered template (1). Neither option changes what the\n"
        "                 app remembers.\n"
        "  --android-details, --no-android-details\n"
        "                 publish Android packages with (or without) the label, versionName\n"
        "                 and icon read from the package. Default: the desktop app's choice\n"
        "                 (off unless turned on there).\n"
        "  --retries N    publish a package whose upload failed on the way (no answer, a\n"
        "                 time-out, a server error) again, up to N more times, after a pause\n"
        "                 of 1, 2, 4 ... seconds (at most 30); the upload resumes with the\n"
        "                 blocks the bucket already took. Other failures are not retried.\n"
        "                 Default: 0.\n"
        "  Each package is checked before its upload (see check); what the check finds is\n"
        "  told as warnings and the package still goes.\n"
        "  --strict       a package the check finds an error in is not published: it fails\n"
        "                 (reason preflight) and the others go on.\n"
        "  --ios-floor VERSION, --android-floor N\n"
        "                 the check's floors for this run, as with check.\n"
        "  --json         one JSON object per line on standard output for every event\n"
        "                 (run, package, identity, uploading, progress, retrying, published,\n"
        "                 failed, warning, finished, stopped, error) instead of text.\n");
    const QString inspect = QStringLiteral(
        "plumex-cli inspect [--json] FILE\n"
        "  Shows what Plumex reads from a package: kind, display name, bundle id, short\n"
        "  version, build, minimum OS, whether an icon was found and the provisioning profile\n"
        "  (name, type, team, app id, dates, device count, whether its signature verifies\n"
        "  against the certificates it carries, and the developer certificates); for an .apk\n"
        "  the package name, versionName, versionCode, minSdk, label and icon read from its\n"
        "  manifest, how it is signed and whether it is debuggable.\n");
    const QString check = QStringLiteral(
        "plumex-cli [--settings FILE] check [--ios-floor VERSION] [--android-floor N] [--json]\n"
        "           FILE...\n"
        "  Checks each package for what would keep it from installing: the provisioning\n"
        "  profile (missing, expired or expiring, expired certificates, no device list, an app\n"
        "  id that does not cover the bundle id), the https addresses its install link needs,\n"
        "  a minimum OS above the floor; for an .apk its signing, debuggable and minSdk. Prints\n"
        "  each file and one line per finding (level, code, message), or \"no findings\". The\n"
        "  addresses are those of this machine's storage settings on the service; when the\n"
        "  deployment settings or the service cannot be had, they are left unchecked (said\n"
        "  once on standard error) and everything else is still checked.\n"
        "  --ios-floor VERSION   warn of an iOS minimum OS above this. Default: the\n"
        "                        deployment settings' iosMinimumOsFloor, else 15.0.\n"
        "  --android-floor N     warn of an Android minSdk above this. Default: the\n"
        "                        deployment settings' androidMinSdkFloor, else 24.\n"
        "  --json                one JSON object per file on standard output: file, path,\n"
        "                        kind, findings [{level, code, message}], ok.\n"
        "  Exit status: 0 no file has an error finding, 1 one has, 2 a bad command line or a\n"
        "  file that cannot be read.\n");
    const QString config = QStringLiteral(
        "plumex-cli [--settings FILE] config show [--json]\n"
        "  Shows the storage settings the service keeps for this machine (the secret key\n"
        "  masked but for its last 4 characters).\n"
        "plumex-cli [--settings FILE] config set --access-key AK --secret-key SK --bucket B\n"
        "                                        --base-url URL [--https-url URL]\n"
        "  Stores this machine's storage settings on the service. The addresses are whole\n"
        "  prefixes with scheme and closing \"/\" (an object's address is the prefix followed\n"
        "  by its key). Instead of --secret-key SK, which stays in the shell history, use\n"
        "  --secret-key - (read from standard input) or --secret-key-file FILE.\n");
    const QString machine = QStringLiteral(
        "plumex-cli machine-id\n"
        "  Prints this machine's identifier, the key of its settings on the service.\n");
    // The config topic covers both show and set. An unknown or empty topic falls through to the
    // full overview.
    if (topic == QLatin1String("publish"))
        return publish;
    if (topic == QLatin1String("inspect"))
        return inspect;
    if (topic == QLatin1String("check"))
        return check;
    if (topic == QLatin1String("config"))
        return config;
    if (topic == QLatin1String("machine-id"))
        return machine;
    // The overview repeats each command's own text in turn, then the global options and exit
    // statuses.
    return QStringLiteral(
               "Usage: plumex-cli [--settings FILE] [--verbose] COMMAND [OPTIONS]\n"
               "Publishes iOS and Android test builds to your Qiniu bucket, as the Plumex app "
               "does.\n\n") +
           publish + u'\n' + inspect + u'\n' + check + u'\n' + config + u'\n' + machine +
           QStringLiteral(
               "plumex-cli help [COMMAND]  |  --help  |  --version\n\n"
               "Global options:\n"
               "  --settings FILE  the deployment settings file (service address and keys).\n"
               "                   Without it: the file named by PLUMEX_SETTINGS, else the first\n"
               "                   that exists of\n      %1\n"
               "  --verbose        the diagnostic log on standard error\n\n"
               "Exit status: 0 done; 1 a package, the service or the settings failed; 2 a bad\n"
               "command line or a package file that cannot be read; 130 stopped by Ctrl-C\n"
               "(143 by SIGTERM).\n")
               .arg(searchPath);
}
