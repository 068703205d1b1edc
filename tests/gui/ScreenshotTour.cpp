// plumex-screenshot-tour OUTPUT_FOLDER: starts the local stack, walks the app through its
// windows and states, and writes one PNG of each (run under Xvfb by scripts/screenshots).

#include "GuiStack.h"
#include "IsolatedHome.h"

#include "ModalWatcher.h"
#include "PreflightFixtures.h"
#include "app/AppResources.h"
#include "app/AppShell.h"
#include "app/BusyOverlay.h"
#include "app/ConfigWindow.h"
#include "app/FirstStartWindow.h"
#include "app/HudAlert.h"
#include "app/MainWindow.h"
#include "app/PackageDropArea.h"
#include "app/ProgressBar.h"
#include "app/RunPresenter.h"
#include "app/WelcomeWindow.h"
#include "service/DeploymentSettings.h"
#include "workflow/PackageChecker.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <utility>

namespace {

// The upper bound, in milliseconds, for each wait on the stack or a window.
constexpr int kWaitMs = 60000;

class Tour
{
public:
    explicit Tour(const QString &folder)
        : m_folder(folder)
    {
    }

    int run();

private:
    bool shoot(QWidget *widget, const QString &name);
    // Prints the reason to stderr and marks the tour failed. Returning false lets callers write
    // "return fail(...)". Calls that do not return let the tour go on, and run still ends with 1.
    bool fail(const QString &why)
    {
        std::fprintf(stderr, "screenshot tour: %s\n", qUtf8Printable(why));
        m_failed = true;
        return false;
    }
    void dropFiles(PackageDropArea *target, const QStringList &paths);

    QString m_folder;
    bool m_failed = false;
};

bool Tour::shoot(QWidget *widget, const QString &name)
{
    // Processing pending events lets layout and painting catch up before the widget is grabbed.
    QCoreApplication::processEvents();
    const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
    if (!widget->grab().save(path))
        return fail(QStringLiteral("cannot write ") + path);
    // Each written path is printed on stdout, one per line.
    std::printf("%s\n", qUtf8Printable(path));
    return true;
}

void Tour::dropFiles(PackageDropArea *target, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    const QPoint middle = target->rect().center();
    // Unlike the test helper, this offers only the copy action and ignores whether the area
    // accepted. Refused names show up as alerts instead.
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(middle), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}

int Tour::run()
{
    GuiStack stack;
    if (!stack.start())
        return fail(stack.errorString()), 1;
    if (!stack.storeMachineConfig())
        return fail(QStringLiteral("the service did not keep the settings")), 1;

    ModalWatcher watcher;
    QString alertName = QStringLiteral("welcome-update-alert");
    // Every alert the watcher answers is photographed under the current alertName after a 200 ms
    // pause. The name is changed before the drop, so the refusal alert gets its own file.
    watcher.setInspect([&](QMessageBox *box) {
        QTest::qWait(200);
        shoot(box, alertName);
    });

    {
        // What a first start without deployment settings shows.
        const QString missing = QDir::temp().filePath(QStringLiteral("plumex-tour-none.json"));
        // The window is a block-local object, so it is destroyed before the shell starts.
        FirstStartWindow first(DeploymentSettings::load(missing), missing);
        first.show();
        QTest::qWait(300);
        shoot(&first, QStringLiteral("first-start"));
    }

    AppShell delegate(stack.deployment());
    delegate.start();
    WelcomeWindow *welcome = delegate.welcomeWindow();
    // A missing update alert is recorded as a failure but does not stop the tour.
    if (!QTest::qWaitFor([&] { return watcher.seen().size() == 1; }, kWaitMs))
        fail(QStringLiteral("no update alert"));
    shoot(welcome, QStringLiteral("welcome"));

    welcome->configButton()->click();
    if (!QTest::qWaitFor([&] { return welcome->configWindow(); }, kWaitMs))
        return fail(QStringLiteral("no configuration window")), 1;
    ConfigWindow *config = welcome->configWindow();
    QTest::qWait(200);
    shoot(config, QStringLiteral("configuration"));
    // Emptying the two fields lets the next shot show their placeholders.
    config->httpsDomainTextField()->clear();
    config->qiniuBKNameTextField()->clear();
    shoot(config, QStringLiteral("configuration-placeholders"));
    config->revealSecretAction()->trigger();
    shoot(config, QStringLiteral("configuration-secret-shown"));
    config->rightBtn()->click();

    welcome->startButton()->click();
    MainWindow *main = delegate.mainWindow();
    if (!QTest::qWaitFor([&] { return main->isVisible(); }, kWaitMs))
        return fail(QStringLiteral("no main window")), 1;
    QTest::qWait(400);
    // The window is shot with the HUD shown on opening, and again 1.5 s later without it.
    shoot(main, QStringLiteral("main-welcome-hud"));
    QTest::qWait(1500);
    shoot(main, QStringLiteral("main-empty"));

    // Queued packages with pre-flight findings of each level: a development build (a note), a
    // debuggable Android build (a warning), an expired profile (an error).
    QTemporaryDir files;
    for (const auto &[fixture, name] : {std::pair{"ios-development.ipa", "iOS 客户端 v2.3.1.ipa"},
                                        {"android-debuggable.apk", "android-release-2.3.1.apk"},
                                        {"ios-expired.ipa", "Demo.ipa"}}) {
        // Fixtures are copied under display names. No readme.txt is ever created; its name is only
        // dropped so the area refuses it.
        if (!QFile::copy(PreflightFixtures::path(QString::fromUtf8(fixture)),
                         files.filePath(QString::fromUtf8(name))))
            fail(QStringLiteral("no pre-flight fixture %1").arg(QString::fromUtf8(fixture)));
    }
    alertName = QStringLiteral("drop-refused-alert");
    dropFiles(main->dropArea(), {files.filePath(QStringLiteral("iOS 客户端 v2.3.1.ipa")),
                                 files.filePath(QStringLiteral("readme.txt")),
                                 files.filePath(QStringLiteral("android-release-2.3.1.apk")),
                                 files.filePath(QStringLiteral("Demo.ipa"))});
    // Two alerts in all: the update alert seen earlier and the drop refusal.
    if (!QTest::qWaitFor([&] { return watcher.seen().size() == 2; }, kWaitMs))
        fail(QStringLiteral("no refusal alert"));
    QTest::qWait(100);
    // Waiting for the checker lets each queued row show its pre-flight finding before the shot.
    if (!QTest::qWaitFor([&] { return !main->packageChecker()->isBusy(); }, kWaitMs))
        fail(QStringLiteral("the queued packages were not checked"));
    PublishRun *logic = main->run();
    const QString base = stack.bucket().downloadBase();
    // The published rows, progress and button text are set by hand; no run is started for this
    // picture.
    logic->setPublishedList(
        {{QStringLiteral("飞书测试版"), base + QStringLiteral("20240105101530/i.html")},
         {QStringLiteral("demo"), base + QStringLiteral("20240105101612/i.html")}});
    main->uploadAppName()->setText(QStringLiteral("正在上传：iOS 客户端"));
    main->uploadPercent()->setText(QStringLiteral("%45"));
    main->uploadProgressIndicator()->setDoubleValue(0.45);
    main->startButton()->setText(QStringLiteral("停止上传"));
    shoot(main, QStringLiteral("main-rows"));

    HudAlert::alertWithWindow(main, HudAlert::Success, QStringLiteral("上传完毕"));
    QTest::qWait(400);
    shoot(main, QStringLiteral("hud-success"));
    HudAlert::alertWithWindow(main, HudAlert::Warning, QStringLiteral("请停止上传后删除"));
    QTest::qWait(400);
    shoot(main, QStringLiteral("hud-warning"));
    HudAlert::alertWithWindow(main, HudAlert::Error, QStringLiteral("网络异常或您已取消"));
    QTest::qWait(400);
    shoot(main, QStringLiteral("hud-error"));
    // The HUD is dismissed and given time to go, so the spinner shot shows no HUD.
    HudAlert::shared()->dismiss();
    QTest::qWait(400);

    BusyOverlay::show(main->centralWidget());
    QTest::qWait(400);
    shoot(main, QStringLiteral("spinner"));
    BusyOverlay::hide(main->centralWidget());
    // Any failure recorded along the way makes the tour exit with 1.
    return m_failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything creates QSettings or asks for a standard folder.
    const IsolatedHome home;
    if (!home.isValid())
        return 1;

    QApplication::setOrganizationName(QStringLiteral("Plumex"));
    QApplication::setApplicationName(QStringLiteral("plumex"));
    QApplication app(argc, argv);
    // The argument is checked after QApplication has removed its own options from argc and argv.
    if (argc < 2) {
        std::fprintf(stderr, "usage: plumex-screenshot-tour OUTPUT_FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // mkpath creates the folder and its parents, and also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        return 2;
    configureApplication(app);
    Tour tour(folder);
    return tour.run();
}
