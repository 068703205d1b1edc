// Without a mouse: the add button's file dialog and Ctrl+O, Enter on the default buttons, the
// tab order, and what screen readers read (the accessibility tree the AT-SPI bridge serves).

#include "PreflightFixtures.h"
#include "TestGui.h"
#include "app/AppShell.h"
#include "app/ConfigWindow.h"
#include "app/MainWindow.h"
#include "app/ProgressBar.h"
#include "app/RowViews.h"
#include "app/RunPresenter.h"
#include "app/WelcomeWindow.h"
#include "workflow/PackageChecker.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <utility>

namespace {

constexpr int kServiceWaitMs = 60000;

// Answers the next file dialog: records its title, filters and mode, then chooses `names`
// (relative to the dialog's folder) under the filter `filter`, or cancels when `names` is empty.
struct FileDialogAnswer
{
    QString title;
    QStringList nameFilters;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    bool answered = false;
    bool accepted = false;
    QTimer timer;

    void arm(const QString &folder, const QStringList &names, const QString &filter)
    {
        QObject::connect(&timer, &QTimer::timeout, &timer, [this, folder, names, filter] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            timer.stop();
            title = dialog->windowTitle();
            nameFilters = dialog->nameFilters();
            mode = dialog->fileMode();
            answered = true;
            if (names.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(folder);
            dialog->selectNameFilter(filter);
            QStringList quoted;
            for (const QString &name : names)
                quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
            // Typed into the name field, as a user does: selectFile() leaves the field alone
            // once it has the focus, which the dialog may already have given it.
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            if (!field) {
                dialog->reject();
                return;
            }
            field->setText(quoted.join(QLatin1Char(' ')));
            // Accept as the dialog's own button does.
            QMetaObject::invokeMethod(dialog, "accept");
            // A dialog that refused the names would wait for a person: close it, and say so.
            accepted = !dialog->isVisible();
            if (!accepted)
                dialog->reject();
        });
        timer.start(20);
    }
};

// The text of the labels that name `widget` for screen readers (on Linux a pop-up's name is
// its current value; its caption is a label relation).
QStringList labelsOf(QWidget *widget)
{
    QStringList labels;
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    if (!face)
        return labels;
    const auto related = face->relations(QAccessible::Label);
    for (const auto &[other, relation] : related)
        labels.append(other->text(QAccessible::Name));
    return labels;
}

QStringList queueNames(MainWindow *main)
{
    QStringList names;
    for (const QueueEntry &entry : main->run()->queue())
        names.append(entry.fileName);
    return names;
}

QString accessibleName(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

// What a screen reader reads for each cell of a table, row by row.
QList<QStringList> readCells(QTableWidget *table)
{
    QList<QStringList> rows;
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(table);
    QAccessibleTableInterface *cells = face ? face->tableInterface() : nullptr;
    if (!cells)
        return rows;
    for (int row = 0; row < cells->rowCount(); ++row) {
        QStringList texts;
        for (int column = 0; column < cells->columnCount(); ++column) {
            QAccessibleInterface *cell = cells->cellAt(row, column);
            texts.append(cell ? cell->text(QAccessible::Name) : QString());
        }
        rows.append(texts);
    }
    return rows;
}

bool activate(QWidget *window)
{
    window->activateWindow();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

} // namespace

void TestGui::addPackagesThroughTheFileDialog_data()
{
    QTest::addColumn<bool>("shortcut");
    QTest::newRow("add button") << false;
    QTest::newRow("Ctrl+O") << true;
}

void TestGui::addPackagesThroughTheFileDialog()
{
    QFETCH(bool, shortcut);
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    m_watcher->clear();
    QVERIFY(activate(main));
    const QString folder = m_files->path();
    for (const char *name : {"b.apk", "a.ipa", "notes.txt"})
        QVERIFY(!makeFile(QString::fromLatin1(name), 16).isEmpty());
    const auto openDialog = [&] {
        QVERIFY(activate(main));
        if (shortcut)
            QTest::keyClick(main, Qt::Key_O, Qt::ControlModifier);
        else
            main->addButton()->click();
    };

    // Cancelled: nothing is added.
    FileDialogAnswer cancelled;
    cancelled.arm(folder, {}, {});
    openDialog();
    QTRY_VERIFY(cancelled.answered);
    QCOMPARE(cancelled.title, QStringLiteral("添加安装包"));
    QCOMPARE(cancelled.mode, QFileDialog::ExistingFiles);
    QCOMPARE(cancelled.nameFilters.value(0), QStringLiteral("安装包 (*.ipa *.apk)"));
    // The dialog has returned; whatever its answer queued has run.
    QCoreApplication::processEvents();
    QVERIFY(queueNames(main).isEmpty());
    QVERIFY(m_watcher->seen().isEmpty());

    // Three files at once, one of another kind: the drop's intake, order and alert.
    FileDialogAnswer chosen;
    chosen.arm(folder,
               {QStringLiteral("b.apk"), QStringLiteral("notes.txt"), QStringLiteral("a.ipa")},
               QStringLiteral("所有文件 (*)"));
    openDialog();
    QTRY_VERIFY(chosen.answered);
    QVERIFY(chosen.accepted);
    QTRY_COMPARE(queueNames(main), (QStringList{QStringLiteral("b.apk"), QStringLiteral("a.ipa")}));
    QTRY_COMPARE(m_watcher->seen().size(), 1);
    QCOMPARE(m_watcher->seen().constFirst().informativeText, QStringLiteral("仅支持ipa或apk文件"));
    QCOMPARE(main->run()->queue().constFirst().fileAddress, folder + QStringLiteral("/b.apk"));
}

void TestGui::enterPressesTheDefaultButton()
{
    AppShell *delegate = startApp();
    WelcomeWindow *welcome = delegate->welcomeWindow();
    QVERIFY(storeConfig());
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    m_watcher->clear();
    QVERIFY(activate(welcome));
    // The welcome window opens with "开始使用" focused, not the read-only identifier.
    QCOMPARE(QApplication::focusWidget(), welcome->startButton());

    // A focused button other than the default takes Enter itself: "配置" opens its window.
    welcome->configButton()->setFocus();
    QTest::keyClick(welcome->configButton(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(welcome->configWindow() && welcome->configWindow()->isVisible(),
                             kServiceWaitMs);
    // In the configuration window Enter in a field is "保存".
    QPointer<ConfigWindow> config = welcome->configWindow();
    QVERIFY(activate(config));
    config->qiniuAKTextField()->setFocus();
    QTest::keyClick(config->qiniuAKTextField(), Qt::Key_Enter, Qt::KeypadModifier);
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    QCOMPARE(m_watcher->seen().constFirst().text, QStringLiteral("提示"));
    QTRY_VERIFY(!config);
    m_watcher->clear();

    // Enter in the read-only identifier starts: the main window takes over.
    QVERIFY(activate(welcome));
    welcome->machineText()->setFocus();
    QTest::keyClick(welcome->machineText(), Qt::Key_Return);
    MainWindow *main = delegate->mainWindow();
    QTRY_VERIFY_WITH_TIMEOUT(main->isVisible(), kServiceWaitMs);
    QTRY_VERIFY(!welcome->isVisible());

    // On the main window Enter starts the upload only once the queue has packages.
    QVERIFY(activate(main));
    PublishRun *logic = main->run();
    m_watcher->clear();
    main->androidDetailsCheck()->setFocus();
    QTest::keyClick(main->androidDetailsCheck(), Qt::Key_Return);
    QCoreApplication::processEvents(); // a start would begin at once, as below
    QCOMPARE(logic->runState(), PublishRun::RunState::Idle);
    main->addPackages({makeFile(QStringLiteral("x.apk"), 64)});
    QTRY_COMPARE(queueNames(main), QStringList{QStringLiteral("x.apk")});
    QTest::keyClick(main->androidDetailsCheck(), Qt::Key_Return);
    QVERIFY(logic->runState() != PublishRun::RunState::Idle);
    // The broken package ends the run with an alert; the run goes back to idle.
    QTRY_COMPARE_WITH_TIMEOUT(logic->runState(), PublishRun::RunState::Idle, kServiceWaitMs);

    // With packages queued, Enter on the add button starts the upload too: its file dialog
    // stays closed (one that opened would be closed at once and counted).
    main->addPackages({makeFile(QStringLiteral("y.apk"), 64)});
    QTRY_VERIFY(!logic->queue().isEmpty());
    int fileDialogs = 0;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&fileDialogs] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            ++fileDialogs;
            dialog->reject();
        }
    });
    closer.start(20);
    QVERIFY(activate(main));
    main->addButton()->setFocus();
    QTest::keyClick(main->addButton(), Qt::Key_Return);
    QVERIFY(logic->runState() != PublishRun::RunState::Idle);
    QTRY_COMPARE_WITH_TIMEOUT(logic->runState(), PublishRun::RunState::Idle, kServiceWaitMs);
    QCOMPARE(fileDialogs, 0);
}

void TestGui::tabFollowsReadingOrder()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    m_watcher->clear();
    main->addPackages(
        {m_files->filePath(QStringLiteral("a.ipa")), m_files->filePath(QStringLiteral("b.apk"))});
    main->run()->setPublishedList(
        {{QStringLiteral("Demo"), QStringLiteral("http://dl.test/a/index.html")}});
    QTRY_COMPARE(main->localTableView()->rowCount(), 2);
    QVERIFY(activate(main));
    QCOMPARE(QApplication::focusWidget(), main->addButton());

    QStringList visited;
    for (int step = 0; step < 10; ++step) {
        visited.append(accessibleName(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QList<QWidget *> expected{main->addButton(),        main->queueRowButton(0),
                              main->queueRowButton(1),  main->hostSelectButton(),
                              main->htmlSelectButton(), main->androidDetailsCheck()};
    if (main->deleteCheck()->isVisible())
        expected.append(main->deleteCheck());
    expected.append({main->startButton(), main->copyAllButton(), main->publishedRowButton(0)});
    QStringList expectedNames;
    for (QWidget *widget : expected)
        expectedNames.append(accessibleName(widget));
    QCOMPARE(visited.mid(0, expected.size()), expectedNames);

    // A row's button reached with Tab is pressed with Space: the row goes, the focus stays.
    main->queueRowButton(0)->setFocus();
    QTest::keyClick(main->queueRowButton(0), Qt::Key_Space);
    QTRY_COMPARE(queueNames(main), QStringList{QStringLiteral("b.apk")});
    QVERIFY(QApplication::focusWidget());
}

void TestGui::screenReadersReadRowsAndToggle()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    // Packages the pre-flight check finds nothing in, so each row reads as its file name alone
    // whenever their checks end.
    QVERIFY2(!PreflightFixtures::folder().isEmpty(), "the pre-flight fixtures were not made");
    for (const auto &[fixture, name] : {std::pair{"ios-enterprise.ipa", "Demo Build.ipa"},
                                        {"android-signed-v2.apk", "shop.apk"}}) {
        QFile::remove(m_files->filePath(QString::fromUtf8(name)));
        QVERIFY(QFile::copy(PreflightFixtures::path(QString::fromUtf8(fixture)),
                            m_files->filePath(QString::fromUtf8(name))));
    }
    StorageSettings storage = main->presenter()->storageSettings();
    storage.httpsUrl = QStringLiteral("https://dl.plumex.test/");
    main->setStorageSettings(storage);
    main->addPackages({m_files->filePath(QStringLiteral("Demo Build.ipa")),
                       m_files->filePath(QStringLiteral("shop.apk"))});
    main->run()->setPublishedList(
        {{QStringLiteral("Demo <b>"), QStringLiteral("http://dl.test/a/index.html")},
         {QStringLiteral("商店"), QStringLiteral("http://dl.test/b/index.html")}});
    QTRY_COMPARE(main->localTableView()->rowCount(), 2);

    QCOMPARE(accessibleName(main->localTableView()), QStringLiteral("待上传"));
    QCOMPARE(
        readCells(main->localTableView()),
        (QList<QStringList>{{QStringLiteral("Demo Build.ipa")}, {QStringLiteral("shop.apk")}}));
    QCOMPARE(accessibleName(main->queueRowButton(1)), QStringLiteral("移除 shop.apk"));
    QCOMPARE(accessibleName(main->successTableView()), QStringLiteral("本次已发布"));
    QCOMPARE(readCells(main->successTableView()),
             (QList<QStringList>{
                 {QStringLiteral("Demo <b>"), QStringLiteral("http://dl.test/a/index.html")},
                 {QStringLiteral("商店"), QStringLiteral("http://dl.test/b/index.html")}}));
    QCOMPARE(accessibleName(main->publishedRowButton(1)), QStringLiteral("复制 商店 的安装页地址"));
    QCOMPARE(accessibleName(main->addButton()), QStringLiteral("添加安装包…"));
    QCOMPARE(labelsOf(main->hostSelectButton()), QStringList{QStringLiteral("存储区域")});
    QCOMPARE(labelsOf(main->htmlSelectButton()), QStringList{QStringLiteral("页面模板")});
    QCOMPARE(accessibleName(main->uploadProgressIndicator()), QStringLiteral("上传进度"));

    // The configuration window's reveal toggle: a named, checkable button whose name follows
    // its state.
    WelcomeWindow *welcome = m_delegate->welcomeWindow();
    welcome->show();
    welcome->configButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(welcome->configWindow() && welcome->configWindow()->isVisible(),
                             kServiceWaitMs);
    ConfigWindow *config = welcome->configWindow();
    QAction *reveal = config->revealSecretAction();
    QToolButton *toggle = nullptr;
    for (QObject *object : reveal->associatedObjects()) {
        if (auto *button = qobject_cast<QToolButton *>(object))
            toggle = button;
    }
    QVERIFY(toggle);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(toggle);
    QVERIFY(face);
    // Qt presents a checkable tool button as a toggle (a check box); either reads as a control.
    QVERIFY(face->role() == QAccessible::CheckBox || face->role() == QAccessible::Button);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("显示密钥"));
    QVERIFY(face->state().checkable);
    QVERIFY(!face->state().checked);
    QCOMPARE(config->qiniuSKTextField()->echoMode(), QLineEdit::Password);
    QVERIFY(activate(config));
    QTest::keyClick(config, Qt::Key_S, Qt::AltModifier);
    QCOMPARE(config->qiniuSKTextField()->echoMode(), QLineEdit::Normal);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("隐藏密钥"));
    QVERIFY(face->state().checked);
    QCOMPARE(accessibleName(config->qiniuSKTextField()), QStringLiteral("SecretKey"));
    config->close();
}

// The pre-flight check of what enters the queue: each row carries its own package's findings,
// as a mark coloured by the gravest level, a tooltip and the name screen readers read; a package
// without findings reads as its file name alone.
void TestGui::queuedPackagesShowTheirFindings()
{
    QVERIFY2(!PreflightFixtures::folder().isEmpty(), "the pre-flight fixtures were not made");
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    StorageSettings storage = main->presenter()->storageSettings();
    storage.httpsUrl = QStringLiteral("https://dl.plumex.test/");
    main->setStorageSettings(storage);

    const QStringList names{
        QStringLiteral("ios-expired.ipa"), QStringLiteral("android-signed-v2.apk"),
        QStringLiteral("android-debuggable.apk"), QStringLiteral("ios-development.ipa")};
    QStringList paths;
    for (const QString &name : names)
        paths.append(PreflightFixtures::path(name));
    main->addPackages(paths);
    QTRY_COMPARE(main->localTableView()->rowCount(), int(names.size()));

    // What the engine finds in each package, checked on its own against the same settings.
    PackageChecker oracle;
    oracle.setContext(main->packageChecker()->context());
    QHash<QString, QList<PreflightFinding>> expected;
    connect(&oracle, &PackageChecker::checked, this, [&expected](const PackageCheck &check) {
        expected.insert(check.entry.fileName, check.findings);
    });
    for (const QueueEntry &entry : main->run()->queue())
        oracle.check(entry);
    QTRY_COMPARE_WITH_TIMEOUT(expected.size(), qsizetype(names.size()), kServiceWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!main->packageChecker()->isBusy(), kServiceWaitMs);
    QVERIFY(expected.value(QStringLiteral("android-signed-v2.apk")).isEmpty());
    QCOMPARE(expected.value(QStringLiteral("ios-expired.ipa")).constFirst().level,
             PreflightFinding::Level::Error);
    QCOMPARE(expected.value(QStringLiteral("android-debuggable.apk")).constFirst().level,
             PreflightFinding::Level::Warning);
    QCOMPARE(expected.value(QStringLiteral("ios-development.ipa")).constFirst().level,
             PreflightFinding::Level::Note);

    const QList<QStringList> cells = readCells(main->localTableView());
    for (int row = 0; row < names.size(); ++row) {
        const QString &name = names.at(row);
        const QList<PreflightFinding> &findings = expected.value(name);
        auto *view = qobject_cast<QueueRowView *>(main->localTableView()->cellWidget(row, 0));
        QVERIFY(view);
        QLabel *mark = view->findingsMark();
        if (findings.isEmpty()) {
            QVERIFY2(mark->isHidden(), qPrintable(name));
            QCOMPARE(cells.at(row), QStringList{name});
            continue;
        }
        QVERIFY2(!mark->isHidden(), qPrintable(name));
        const QStringList lines = mark->toolTip().split(u'\n');
        QCOMPARE(lines.size(), findings.size());
        for (int at = 0; at < findings.size(); ++at) {
            const PreflightFinding &finding = findings.at(at);
            const QString word =
                finding.level == PreflightFinding::Level::Error     ? QStringLiteral("错误")
                : finding.level == PreflightFinding::Level::Warning ? QStringLiteral("警告")
                                                                    : QStringLiteral("提示");
            QCOMPARE(lines.at(at), word + QStringLiteral("：") + finding.messageZh);
            QVERIFY2(cells.at(row).constFirst().contains(finding.messageZh), qPrintable(name));
        }
        QVERIFY(cells.at(row).constFirst().startsWith(name + QStringLiteral("，发布前检查：")));
        QCOMPARE(mark->text(), findings.constFirst().level == PreflightFinding::Level::Note
                                   ? QStringLiteral("i")
                                   : QStringLiteral("!"));
    }
    // The gravest level picks the colour: red, amber, blue.
    const auto markStyle = [main](int row) {
        return qobject_cast<QueueRowView *>(main->localTableView()->cellWidget(row, 0))
            ->findingsMark()
            ->styleSheet();
    };
    QVERIFY(markStyle(0).contains(QStringLiteral("#E5484D")));
    QVERIFY(markStyle(2).contains(QStringLiteral("#F5A524")));
    QVERIFY(markStyle(3).contains(QStringLiteral("#3A7BFF")));

    // Removing a row keeps every other row's findings on its own package.
    main->queueRowButton(0)->click();
    QTRY_COMPARE(main->localTableView()->rowCount(), int(names.size()) - 1);
    const QList<QStringList> after = readCells(main->localTableView());
    QCOMPARE(after.at(0), QStringList{names.at(1)});
    QVERIFY(after.at(1).constFirst().startsWith(names.at(2) + QStringLiteral("，")));
    QVERIFY(after.at(2).constFirst().startsWith(names.at(3) + QStringLiteral("，")));
}
