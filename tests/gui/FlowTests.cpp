// Start-up, the welcome window and its update check, the configuration window, the confirm
// that swaps to the main window, reopening, the product-site commands and the exit sweep.

#include "TestGui.h"
#include "app/ActivitySpinner.h"
#include "app/AppShell.h"
#include "app/ConfigWindow.h"
#include "app/HudAlert.h"
#include "app/MainWindow.h"
#include "app/RunPresenter.h"
#include "app/WelcomeWindow.h"
#include "service/MachineId.h"
#include "service/ServiceClient.h"
#include "workflow/PageSetFolders.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

namespace {

// Upper bound in milliseconds (60 s) for every wait on a service reply; the QTRY macros return as
// soon as their condition holds, so only a failing step waits this long.
constexpr int kServiceWaitMs = 60000;

// Gathers the top-level widgets that are currently shown, so a test can assert that exactly one
// window is up and that no stray dialog is left open.
QList<QWidget *> visibleWindows()
{
    QList<QWidget *> shown;
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        // A QMenu is a top-level widget of its own, so an open or recently shown menu is skipped
        // here rather than counted as a window.
        if (window->isVisible() && !qobject_cast<QMenu *>(window))
            shown.append(window);
    }
    return shown;
}

// Opens the configuration window through its button and waits for the welcome window to own a
// visible one; on timeout it returns nullptr, so the caller's QVERIFY(config) fails instead of
// dereferencing a missing window.
ConfigWindow *openConfigWindow(WelcomeWindow *welcome)
{
    welcome->configButton()->click();
    if (!QTest::qWaitFor(
            [&] { return welcome->configWindow() && welcome->configWindow()->isVisible(); },
            kServiceWaitMs))
        return nullptr;
    return welcome->configWindow();
}

// Looks only at direct children: a spinner laid over `view` itself counts, but one nested inside a
// child widget does not.
bool hasSpinner(QWidget *view)
{
    return !view->findChildren<ActivitySpinner *>(Qt::FindDirectChildrenOnly).isEmpty();
}

} // namespace

void TestGui::welcomeWindowAloneWithIdentifierAndUpdate()
{
    AppShell *delegate = startApp();
    WelcomeWindow *welcome = delegate->welcomeWindow();
    // At start-up the welcome window is the shell's current window and the only visible one; the
    // main window already exists but stays hidden.
    QCOMPARE(delegate->currentWindow(), welcome);
    QCOMPARE(visibleWindows(), QList<QWidget *>{welcome});
    QVERIFY(!delegate->mainWindow()->isVisible());

    QVERIFY(welcome->machineText()->isReadOnly());
    QCOMPARE(welcome->machineText()->text(), machineIdentifier());
    // The identifier must be exactly 32 upper-case hexadecimal characters; a lower-case or shorter
    // value fails the match.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$"))
                .match(welcome->machineText()->text())
                .hasMatch());

    // The service offers a newer version: one alert, notes broken into lines; "取消" keeps all.
    QTRY_COMPARE_WITH_TIMEOUT(welcome->contactMessage()->text(), GuiStack::kContact,
                              kServiceWaitMs);
    // A screen reader reads the contact label as the service's text.
    QAccessibleInterface *contact =
        QAccessible::queryAccessibleInterface(welcome->contactMessage());
    QVERIFY(contact);
    QCOMPARE(contact->text(QAccessible::Name), GuiStack::kContact);
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    // The first recorded box is the update offer; the watcher pressed its cancel button, so the
    // later check finds no URL opened.
    const ModalWatcher::Seen update = m_watcher->seen().constFirst();
    QCOMPARE(update.text, QStringLiteral("发现新版本:") + GuiStack::kLatestVersion);
    QCOMPARE(update.informativeText, QStringLiteral("修复上传问题\n新增模板"));
    QCOMPARE(update.buttons, (QStringList{QStringLiteral("升级新版本"), QStringLiteral("取消")}));
    QCOMPARE(update.pressed, QStringLiteral("取消"));
    QVERIFY(welcome->softModel());
    QCOMPARE(welcome->softModel()->softNewVersionUrl, GuiStack::kDownloadUrl);
    // m_urls records every URL the app asks to open; it is still empty because cancel opens
    // nothing.
    QVERIFY(m_urls.opened.isEmpty());
    QVERIFY(welcome->isVisible());

    // Each time the window appears anew the check runs again; "升级新版本" opens the download.
    m_watcher->setAnswer([](const ModalWatcher::Seen &) { return QStringLiteral("升级新版本"); });
    // Hiding and then showing makes the window appear anew, which runs the check a second time;
    // the watcher was not cleared, so the count goes from 1 to 2.
    welcome->hide();
    welcome->show();
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 2, kServiceWaitMs);
    QCOMPARE(m_urls.opened, QList<QUrl>{QUrl(GuiStack::kDownloadUrl)});
    QVERIFY(welcome->isVisible());
    QCOMPARE(delegate->currentWindow(), welcome);
}

void TestGui::configWindowShowsStoredValuesAndMasksSecret()
{
    // Only the https address is overridden in the stored configuration; every other field is
    // compared against the bucket of the test stack.
    QVERIFY(
        storeConfig({{QStringLiteral("qiniu_https_url"), QStringLiteral("https://cdn.test/")}}));
    WelcomeWindow *welcome = startApp()->welcomeWindow();
    ConfigWindow *config = openConfigWindow(welcome);
    QVERIFY(config);
    QVERIFY(!hasSpinner(welcome->centralWidget()));
    // The window is window-modal and a child of the welcome window, which is why its alerts later
    // appear parented to it.
    QCOMPARE(config->windowModality(), Qt::WindowModal);
    QCOMPARE(config->parentWidget(), welcome);

    QVERIFY(config->machineTextField()->isReadOnly());
    QCOMPARE(config->machineTextField()->text(), machineIdentifier());
    QCOMPARE(config->qiniuAKTextField()->text(), m_stack->bucket().accessKey());
    // The secret key from the bucket is bytes, so it is widened with fromLatin1 before being
    // compared with the field's text.
    QCOMPARE(config->qiniuSKTextField()->text(),
             QString::fromLatin1(m_stack->bucket().secretKey()));
    QCOMPARE(config->qiniuBKNameTextField()->text(), m_stack->bucket().bucket());
    QCOMPARE(config->displayDomainTextField()->text(), m_stack->bucket().downloadBase());
    QCOMPARE(config->httpsDomainTextField()->text(), QStringLiteral("https://cdn.test/"));

    QCOMPARE(config->qiniuAKTextField()->placeholderText(),
             QStringLiteral("例如：Q7rTzp2WkLmN4vXb8YcJd5HsGe3AuFq1"));
    QCOMPARE(config->qiniuSKTextField()->placeholderText(),
             QStringLiteral("例如：hB6nRw9TqZx2LkVp4MjYc7DsEa5UgNf3"));
    QCOMPARE(config->qiniuBKNameTextField()->placeholderText(), QStringLiteral("例如：plumex"));
    // The two domain placeholders are checked only for their shape: a scheme, a host of lower-case
    // letters, digits, dots and dashes, and a closing slash.
    QVERIFY(QRegularExpression(QStringLiteral("^例如：http://[a-z0-9.-]+/$"))
                .match(config->displayDomainTextField()->placeholderText())
                .hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^例如：https://[a-z0-9.-]+/$"))
                .match(config->httpsDomainTextField()->placeholderText())
                .hasMatch());

    // The secret is masked, and stays off the clipboard, until the user asks to see it.
    QLineEdit *secret = config->qiniuSKTextField();
    QCOMPARE(secret->echoMode(), QLineEdit::Password);
    // A known clipboard text is set first, so an unchanged clipboard after Ctrl+A and Ctrl+C shows
    // that QLineEdit in Password echo mode copied nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    secret->setFocus();
    QTest::keyClick(secret, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(secret, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    // The action toggles: the first trigger reveals the secret and the second masks it again.
    config->revealSecretAction()->trigger();
    QCOMPARE(secret->echoMode(), QLineEdit::Normal);
    config->revealSecretAction()->trigger();
    QCOMPARE(secret->echoMode(), QLineEdit::Password);
    // The right button closes the window without saving, so no window is left behind for the next
    // test.
    config->rightBtn()->click();
}

void TestGui::configWindowSavesSixKeysAndShowsMessage()
{
    QVERIFY(storeConfig());
    WelcomeWindow *welcome = startApp()->welcomeWindow();
    // The first recorded box is the start-up update offer; clearing it lets the next count of 1
    // mean the save notice.
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    m_watcher->clear();
    ConfigWindow *config = openConfigWindow(welcome);
    QVERIFY(config);

    // Typed values go exactly as typed: no scheme, no closing "/", an empty https address.
    config->qiniuAKTextField()->setText(QStringLiteral("AK_typed_in_window"));
    config->qiniuSKTextField()->setText(QStringLiteral(" SK typed+/= "));
    config->qiniuBKNameTextField()->setText(QStringLiteral("typed-bucket"));
    config->displayDomainTextField()->setText(QStringLiteral("cdn.typed.test"));
    config->httpsDomainTextField()->clear();
    const QVariantMap sent = config->saveParameters();
    // QVariantMap keeps its keys sorted, so the list is in alphabetical order, not the order of
    // the fields in the form.
    QCOMPARE(sent.keys(),
             (QStringList{QStringLiteral("machineText"), QStringLiteral("qiniu_access_key"),
                          QStringLiteral("qiniu_base_url"), QStringLiteral("qiniu_bucket_name"),
                          QStringLiteral("qiniu_https_url"), QStringLiteral("qiniu_secret_key")}));
    QCOMPARE(sent.value(QStringLiteral("machineText")).toString(), machineIdentifier());

    // The QPointer becomes null once the window is deleted, which is how the test sees that
    // pressing "好的" dismissed it.
    QPointer<ConfigWindow> window(config);
    config->leftBtn()->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    const ModalWatcher::Seen notice = m_watcher->seen().constFirst();
    QCOMPARE(notice.text, QStringLiteral("提示"));
    QCOMPARE(notice.buttons, QStringList{QStringLiteral("好的")});
    QVERIFY(!notice.informativeText.isEmpty());
    // "好的" dismisses the window.
    QTRY_VERIFY(!window);
    QVERIFY(welcome->isVisible());

    const QVariantMap stored = storedConfig();
    // Each stored value must equal what was sent; the loop runs over the stored keys.
    for (const QString &key : stored.keys())
        QCOMPARE(stored.value(key), sent.value(key));
    // The text shown is the service's own message for a save.
    QString message;
    bool done = false;
    // The same parameters are sent to the service directly to learn its own save message; an
    // outcome without a record gives an empty message.
    m_stack->client().saveConfig(sent, [&](const ServiceOutcome<StatusModel> &outcome) {
        message = outcome.record ? outcome.record->message : QString();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kServiceWaitMs);
    QCOMPARE(notice.informativeText, message);
    QVERIFY(storeConfig());
}

void TestGui::configCancelSendsNothing()
{
    QVERIFY(storeConfig());
    WelcomeWindow *welcome = startApp()->welcomeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    m_watcher->clear();
    ConfigWindow *config = openConfigWindow(welcome);
    QVERIFY(config);
    QPointer<ConfigWindow> window(config);

    // A refused save (no machine identifier) reports the service's text and keeps the window.
    config->machineTextField()->clear();
    config->qiniuAKTextField()->setText(QStringLiteral("AK_never_stored"));
    config->leftBtn()->click();
    HudAlert *hud = HudAlert::shared();
    // The error HUD is parented to the configuration window, not the welcome window, so the wait
    // includes that parent.
    QTRY_VERIFY_WITH_TIMEOUT(hud->isShowing() && hud->window()->parentWidget() == config,
                             kServiceWaitMs);
    QCOMPARE(hud->alertType(), int(HudAlert::Error));
    QVERIFY(!hud->message().isEmpty());
    QVERIFY(!hasSpinner(config));
    QVERIFY(window && window->isVisible());
    QCOMPARE(config->qiniuAKTextField()->text(), QStringLiteral("AK_never_stored"));

    // Cancelling deletes the window, shows no message box and leaves the stored access key as the
    // bucket's own.
    config->rightBtn()->click();
    QTRY_VERIFY(!window);
    QVERIFY(m_watcher->seen().isEmpty());
    QCOMPARE(storedConfig().value(QStringLiteral("qiniu_access_key")).toString(),
             m_stack->bucket().accessKey());
}

void TestGui::confirmNeedsAccessKeyLongerThanFour_data()
{
    QTest::addColumn<QString>("accessKey");
    QTest::addColumn<bool>("opensMain");
    // The three rows sit on both sides of the boundary: empty and four characters are refused, and
    // five characters open the main window.
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("four characters") << QStringLiteral("ABCD") << false;
    QTest::newRow("five characters") << QStringLiteral("ABCDE") << true;
}

void TestGui::confirmNeedsAccessKeyLongerThanFour()
{
    QFETCH(QString, accessKey);
    QFETCH(bool, opensMain);
    QVERIFY(storeConfig({{QStringLiteral("qiniu_access_key"), accessKey}}));
    AppShell *delegate = startApp();
    WelcomeWindow *welcome = delegate->welcomeWindow();
    MainWindow *main = delegate->mainWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);

    // Bound by reference, so the checks after the confirm see what the confirm wrote into the
    // presenter's settings; before it, the access key is still empty.
    const StorageSettings &kept = main->presenter()->storageSettings();
    QVERIFY(kept.accessKey.isEmpty());
    welcome->startButton()->click();
    // The spinner turns over the welcome view while the settings come.
    QVERIFY(hasSpinner(welcome->centralWidget()));
    HudAlert *hud = HudAlert::shared();
    QTRY_VERIFY_WITH_TIMEOUT(hud->isShowing(), kServiceWaitMs);
    QVERIFY(!hasSpinner(welcome->centralWidget()));
    if (!opensMain) {
        // A refusal keeps the welcome window current and visible, with an error HUD over it and
        // the main window still hidden.
        QCOMPARE(hud->message(), QStringLiteral("请先点击“配置”"));
        QCOMPARE(hud->alertType(), int(HudAlert::Error));
        QCOMPARE(hud->window()->parentWidget(), welcome);
        QVERIFY(welcome->isVisible());
        QVERIFY(!main->isVisible());
        QCOMPARE(delegate->currentWindow(), welcome);
        QVERIFY(kept.accessKey.isEmpty());
    } else {
        QCOMPARE(hud->message(), QStringLiteral("欢迎使用"));
        QCOMPARE(hud->alertType(), int(HudAlert::Success));
        QCOMPARE(hud->window()->parentWidget(), main);
        QVERIFY(main->isVisible());
        QVERIFY(!welcome->isVisible());
        QCOMPARE(visibleWindows(), QList<QWidget *>{main});
        QCOMPARE(delegate->currentWindow(), main);
        // The title is "Plumex v" followed by the build's PLUMEX_VERSION macro.
        QCOMPARE(main->windowTitle(), QStringLiteral("Plumex v") + QStringLiteral(PLUMEX_VERSION));
        QCOMPARE(kept.accessKey, accessKey);
        QCOMPARE(kept.bucketName, m_stack->bucket().bucket());
        // The start-up keeps the settings without a token: that is for a run to fetch.
        QVERIFY(kept.uploadToken.isEmpty());

        // A second confirm answered after the swap leaves the main window alone.
        welcome->startbtnAction();
        // startbtnAction is called directly because the welcome window is hidden; its spinner
        // comes and goes while the main window stays current.
        QVERIFY(hasSpinner(welcome->centralWidget()));
        QTRY_VERIFY_WITH_TIMEOUT(!hasSpinner(welcome->centralWidget()), kServiceWaitMs);
        QVERIFY(main->isVisible());
        QVERIFY(!welcome->isVisible());
        QCOMPARE(delegate->currentWindow(), main);
    }
    QVERIFY(storeConfig());
}

void TestGui::reopenShowsCurrentWindow()
{
    AppShell *delegate = startApp();
    WelcomeWindow *welcome = delegate->welcomeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    // Closing only hides the window; showCurrentWindow brings the same window back and returns
    // true.
    welcome->close();
    QVERIFY(!welcome->isVisible());
    QVERIFY(delegate->showCurrentWindow());
    QVERIFY(welcome->isVisible());
    // It appears anew, so the update check runs again.
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 2, kServiceWaitMs);

    // Resetting destroys the first shell, so openMainWindow builds a new one; `delegate` is read
    // again because the old pointer now dangles.
    m_delegate.reset();
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    delegate = m_delegate.get();
    main->close();
    QVERIFY(visibleWindows().isEmpty());
    // With the main window as the current one, reopening shows it and leaves the welcome window
    // hidden.
    QVERIFY(delegate->showCurrentWindow());
    QVERIFY(main->isVisible());
    QVERIFY(!delegate->welcomeWindow()->isVisible());
}

void TestGui::menuCommandsOpenProductSite()
{
    AppShell *delegate = startApp();
    const QUrl site(m_stack->deployment().productSiteUrl);
    const QUrl help(m_stack->deployment().helpPageUrl);
    // Both windows are cast to QMainWindow so one initializer list can hold them; each is checked
    // for the same two menu commands.
    for (QMainWindow *window : {static_cast<QMainWindow *>(delegate->welcomeWindow()),
                                static_cast<QMainWindow *>(delegate->mainWindow())}) {
        m_urls.opened.clear();
        QStringList found;
        const QList<QAction *> actions = window->menuBar()->findChildren<QAction *>();
        for (QAction *action : actions) {
            if (action->text() == QStringLiteral("使用教程") ||
                action->text() == QStringLiteral("联系我们")) {
                found.append(action->text());
                action->trigger();
            }
        }
        found.sort();
        QCOMPARE(found, (QStringList{QStringLiteral("使用教程"), QStringLiteral("联系我们")}));
        // Both commands open the product site, so triggering each once records that URL twice.
        QCOMPARE(m_urls.opened, (QList<QUrl>{site, site}));
    }
    m_urls.opened.clear();
    // The help button is what opens the help page; the page must use https and its path must end
    // in "/help/".
    delegate->welcomeWindow()->helpButton()->click();
    QCOMPARE(m_urls.opened, QList<QUrl>{help});
    QCOMPARE(help.scheme(), QStringLiteral("https"));
    QVERIFY(help.path().endsWith(QStringLiteral("/help/")));
}

void TestGui::exitSweepRemovesOnlyPageSets()
{
    startApp();
    // The sweep looks into the page sets' own folder, this run's Documents folder.
    const QString destination = defaultPageSetDestination();
    QVERIFY(QDir().mkpath(destination));
    QDir root(destination);
    // Page sets are "-plumex-" and a stamp (whole seconds since 1970) directly inside.
    const QStringList folders{
        QStringLiteral("-plumex-1704110400"), QStringLiteral("-plumex-1704110401/index_files"),
        QStringLiteral("old-plumex-set"),     QStringLiteral("plumex-notes"),
        QStringLiteral("-PLUMEX-1704110402"), QStringLiteral("projects/-plumex-1704110403")};
    const QString reportFile = QStringLiteral("-plumex-report.txt");
    // Only what this test made is looked at, and what is left of it goes afterwards.
    QStringList made{reportFile};
    // Only the first path part is recorded, for example "projects" for
    // "projects/-plumex-1704110403", so the cleanup removes whole top folders.
    for (const QString &folder : folders)
        made.append(folder.section(u'/', 0, 0));
    // The guard runs even when a QVERIFY returns early; for each name only one of
    // removeRecursively and remove applies, depending on whether it is a folder or a file.
    const auto tidy = qScopeGuard([&] {
        for (const QString &name : std::as_const(made)) {
            QDir(root.filePath(name)).removeRecursively();
            root.remove(name);
        }
    });
    for (const QString &folder : folders)
        QVERIFY(root.mkpath(folder));
    QFile file(root.filePath(reportFile));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    m_delegate->sweepAtExit();
    QStringList left;
    // Only names this test made are counted, so whatever else is in the Documents folder does not
    // affect the comparison.
    for (const QString &name : root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (made.contains(name))
            left.append(name);
    }
    left.sort();
    // Kept: the upper-case name (the match is case-sensitive), the report file, the two names
    // without the leading "-plumex-", and "projects", whose page set is not directly inside. Both
    // lower-case stamped folders go, including the one with contents.
    QCOMPARE(left,
             (QStringList{QStringLiteral("-PLUMEX-1704110402"),
                          QStringLiteral("-plumex-report.txt"), QStringLiteral("old-plumex-set"),
                          QStringLiteral("plumex-notes"), QStringLiteral("projects")}));
    // The page set nested one level deeper survives the sweep.
    QVERIFY(root.exists(QStringLiteral("projects/-plumex-1704110403")));
}
