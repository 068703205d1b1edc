// The diagnostic log's routing: which messages reach standard error without and with --verbose,
// in what form, and that the lines of several threads arrive whole.
#include "TestWorkflow.h"

#include "workflow/DiagnosticLog.h"

#include <QFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A category under the "plumex." prefix, so in the threaded test its warnings pass the non-verbose
// filter while the other messages of those threads are dropped.
Q_LOGGING_CATEGORY(lcLines, "plumex.test.lines")

} // namespace

// Each row sends one message with the fixed text through lineFor; the rows pin the rule that
// non-verbose mode keeps only warnings and criticals of "plumex" itself or a category under
// "plumex.", keeps fatal messages from any category, and that verbose mode keeps everything.
void TestWorkflow::diagnosticLogRoutesByCategoryAndMode_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category"); // empty: none given
    QTest::addColumn<bool>("verbose");
    // An empty expected line stands for a dropped message, because the test maps nullopt to an
    // empty array before comparing.
    QTest::addColumn<QByteArray>("line"); // empty: dropped

    const QByteArray upload("plumex.upload");
    QTest::newRow("own warning") << int(QtWarningMsg) << upload << false
                                 << QByteArray("plumex.upload: warning: 上传 m\n");
    QTest::newRow("own critical") << int(QtCriticalMsg) << QByteArray("plumex") << false
                                  << QByteArray("plumex: critical: 上传 m\n");
    QTest::newRow("own info") << int(QtInfoMsg) << upload << false << QByteArray();
    QTest::newRow("own debug") << int(QtDebugMsg) << upload << false << QByteArray();
    QTest::newRow("Qt's category")
        << int(QtWarningMsg) << QByteArray("qt.network.ssl") << false << QByteArray();
    QTest::newRow("Qt internals, default category")
        << int(QtWarningMsg) << QByteArray("default") << false << QByteArray();
    // "plumexfoo" shares the leading letters but is neither the exact name nor under "plumex.", so
    // the prefix match has to include the dot.
    QTest::newRow("a name that only starts alike")
        << int(QtWarningMsg) << QByteArray("plumexfoo") << false << QByteArray();
    // A message with no category is dropped in non-verbose mode even when it is critical.
    QTest::newRow("no category") << int(QtCriticalMsg) << QByteArray() << false << QByteArray();
    QTest::newRow("fatal, whoever sends it")
        << int(QtFatalMsg) << QByteArray("qt.qpa.plugin") << false
        << QByteArray("qt.qpa.plugin: fatal: 上传 m\n");
    QTest::newRow("verbose: Qt internals") << int(QtWarningMsg) << QByteArray("default") << true
                                           << QByteArray("default: warning: 上传 m\n");
    QTest::newRow("verbose: Qt's debug") << int(QtDebugMsg) << QByteArray("qt.network") << true
                                         << QByteArray("qt.network: debug: 上传 m\n");
    QTest::newRow("verbose: own info")
        << int(QtInfoMsg) << upload << true << QByteArray("plumex.upload: info: 上传 m\n");
    // In verbose mode a message with no category is still written, under the name "default".
    QTest::newRow("verbose: no category")
        << int(QtWarningMsg) << QByteArray() << true << QByteArray("default: warning: 上传 m\n");
}

void TestWorkflow::diagnosticLogRoutesByCategoryAndMode()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(bool, verbose);
    QFETCH(QByteArray, line);
    // An empty category column is passed as a null pointer, which is the case of a message sent
    // without a category.
    const std::optional<QByteArray> written =
        DiagnosticLog::lineFor(QtMsgType(type), category.isEmpty() ? nullptr : category.constData(),
                               QStringLiteral("上传 m"), verbose);
    QCOMPARE(written.value_or(QByteArray()), line);
}

void TestWorkflow::diagnosticLogLinesOfThreadsStayWhole()
{
    // Standard error is sent into a file in a temporary folder for the length of the run, so every
    // line the threads write can be read back and counted.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("stderr")));
    const int capture = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    QVERIFY(capture >= 0);
    // The duplicate keeps the real standard error open so restore can put it back with dup2.
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(savedError >= 0);
    // The test's own handler comes back, and standard error, whatever happens.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    const auto restore = [&] {
        ::dup2(savedError, STDERR_FILENO);
        ::close(savedError);
        ::close(capture);
        qInstallMessageHandler(testHandler);
        // An empty rule string clears whatever filter rules install may have set, so later tests
        // start unfiltered.
        QLoggingCategory::setFilterRules(QString());
    };
    // The guard runs restore if a QVERIFY returns early; on success it is dismissed and restore
    // runs once by hand, before the file is read, so failure output from the checks below reaches
    // the real standard error.
    auto restoreOnFailure = qScopeGuard(restore);
    QVERIFY(::dup2(capture, STDERR_FILENO) == STDERR_FILENO);

    // Non-verbose mode, so only the warnings of lcLines should reach the file.
    DiagnosticLog::install(false);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Thread t repeats the letter 'a' + t 300 times, from 'a' for thread 0 to 'h' for
            // thread 7, so a line that mixes two threads shows up as a wrong length or a second
            // letter.
            const QString text(300, QChar(u'a' + t));
            for (int i = 0; i < kLines; ++i) {
                qCWarning(lcLines).noquote() << text;
                // qWarning goes to the default category and qCDebug is a debug message, so neither
                // should appear; a stray one would break the line count below.
                qWarning("noise of Qt's own"); // the default category: dropped
                qCDebug(lcLines) << "debug: dropped";
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    restoreOnFailure.dismiss();
    restore();

    QFile written(QFile::decodeName(path));
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = written.readAll().split('\n');
    // 8 × 200 = 1600 lines, plus the one empty piece that split leaves after the final line break.
    QCOMPARE(lines.size(), kThreads * kLines + 1); // the text ends with a line break
    QVERIFY(lines.constLast().isEmpty());
    QList<int> perThread(kThreads, 0);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const QByteArray prefix("plumex.test.lines: warning: ");
        // Every line must be the prefix followed by exactly 300 characters; two lines written into
        // each other would change the length.
        QVERIFY2(line.startsWith(prefix) && line.size() == prefix.size() + 300, line.constData());
        const QByteArray text = line.mid(prefix.size());
        const char letter = text.at(0);
        // All 300 characters being the first letter means the line came whole from one thread, and
        // the range check ties that letter to a thread index.
        QVERIFY2(text.count(letter) == 300 && letter >= 'a' && letter < 'a' + kThreads,
                 line.constData());
        ++perThread[letter - 'a'];
    }
    // Each thread contributed exactly 200 lines, so no line was lost or doubled.
    QCOMPARE(perThread, QList<int>(kThreads, kLines));
}
