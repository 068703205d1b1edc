// The main window bound to the publishing logic: drops, the start button, a whole run to the
// local bucket, row buttons, clipboard, choices.

#include "TestGui.h"
#include "app/ActivitySpinner.h"
#include "app/AppShell.h"
#include "app/HudAlert.h"
#include "app/MainWindow.h"
#include "app/PackageDropArea.h"
#include "app/ProgressBar.h"
#include "app/RowViews.h"
#include "app/RunPresenter.h"
#include "service/ServiceClient.h"
#include "workflow/PublishRun.h"
#include "workflow/RememberedChoices.h"
#include "workflow/RunChoices.h"
#include "workflow/RunSettings.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

namespace {

constexpr int kServiceWaitMs = 60000;
// A whole run inspects, builds and uploads two page sets; sanitizer builds are slow.
constexpr int kRunWaitMs = 240000;

// Drags the paths over the drop target and drops them, as the file manager does.
bool dropFiles(PackageDropArea *target, const QStringList &paths,
               Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction)
{
    // The mime data lives on this stack frame and both events point at it. Since sendEvent
    // delivers synchronously, it outlives everything that reads it.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    // Both events land at the target's centre, so the drop area sees a position inside itself.
    const QPoint middle = target->rect().center();
    QDragEnterEvent enter(middle, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // If the area refuses the drag, or would take it as anything but a copy, no drop event is sent
    // and the helper reports false.
    if (!enter.isAccepted() || enter.dropAction() != Qt::CopyAction)
        return false;
    // The drop carries the same actions and data as the enter event. The result is whether the
    // area accepted the drop itself.
    QDropEvent drop(QPointF(middle), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Reads the visible queue from top to bottom: the text of the name label in the column-0 cell
// widget of each row of the local table, each taken to be a QueueRowView.
QStringList queueNames(const MainWindow *main)
{
    QStringList names;
    QTableWidget *table = main->localTableView();
    for (int row = 0; row < table->rowCount(); ++row)
        names.append(qobject_cast<QueueRowView *>(table->cellWidget(row, 0))->nameLabel()->text());
    return names;
}

// Lists the subfolders of the chosen destination folder whose names match "*-plumex-*", leaving
// out . and ... An empty list means no page set is left there.
QStringList pageSetFolders(MainWindow *main)
{
    return QDir(main->choices().destinationFolder())
        .entryList({QStringLiteral("*-plumex-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// The HTTP status of a GET, 0 when nothing answered.
int httpStatus(const QString &address)
{
    // The manager is local, so the reply is deleted explicitly before the manager is destroyed at
    // the end of the function.
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(address)));
    // qWaitFor keeps the event loop running so the request can progress. After kServiceWaitMs it
    // yields false, and the status becomes 0.
    const bool finished = QTest::qWaitFor([&] { return reply->isFinished(); }, kServiceWaitMs);
    // A reply that finished without an HTTP status, such as a refused connection, gives an invalid
    // attribute whose toInt() is also 0.
    const int status =
        finished ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    delete reply;
    return status;
}

// What a widget's tooltip said, with its accessible description at that moment, each time the
// tooltip changed.
class ToolTipRecorder : public QObject
{
public:
    explicit ToolTipRecorder(QWidget *widget)
        : m_widget(widget)
    {
        // Only this one widget is filtered. The recorder is a stack object in the test, and Qt
        // drops its filter from the widget when it is destroyed.
        widget->installEventFilter(this);
    }

    QList<std::pair<QString, QString>> said; // tooltip, description

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The description is read in the same event as the new tooltip. This lets the test check
        // that both said the same thing at that moment.
        if (watched == m_widget && event->type() == QEvent::ToolTipChange)
            said.append({m_widget->toolTip(), m_widget->accessibleDescription()});
        // Returning false lets every event reach the widget unchanged.
        return false;
    }

private:
    QWidget *m_widget;
};

// Make-block requests the bucket answered with 200.
int acceptedBlocks(DevBucketProcess &bucket)
{
    // Counts only log entries whose route is "mkblk" and whose status is 200. Make-block requests
    // answered with any other status are not counted.
    int accepted = 0;
    for (const QJsonValue &entry : bucket.requestLog()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("route")).toString() == QLatin1String("mkblk") &&
            request.value(QStringLiteral("status")).toInt() == 200)
            ++accepted;
    }
    return accepted;
}

} // namespace

// Clicking start with an empty queue must only raise an error HUD parented to the main window. The
// run stays Idle, the spinner stays hidden and the button keeps its start text.
void TestGui::emptyQueueStartAsksForFiles()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    PublishRun *logic = main->run();
    QVERIFY(logic->queue().isEmpty());
    QCOMPARE(main->localTableView()->rowCount(), 0);
    QCOMPARE(main->startButton()->text(), QStringLiteral("开始上传"));
    main->startButton()->click();
    HudAlert *hud = HudAlert::shared();
    QVERIFY(hud->isShowing());
    QCOMPARE(hud->message(), QStringLiteral("请添加上传文件"));
    QCOMPARE(hud->alertType(), int(HudAlert::Error));
    QCOMPARE(hud->window()->parentWidget(), main);
    QCOMPARE(logic->runState(), PublishRun::RunState::Idle);
    QVERIFY(!main->activityIndicator()->isVisible());
    QCOMPARE(main->startButton()->text(), QStringLiteral("开始上传"));
}

void TestGui::dropRefusesOthersWithOneAlertEach()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    // One alert appears after the main window opens and the watcher answers it. Clearing the
    // record afterwards means the counts below hold only drop refusals.
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->seen().size(), 1, kServiceWaitMs);
    m_watcher->clear();
    PublishRun *logic = main->run();

    // The files need not exist: the drop target looks at the names only.
    const QString folder = m_files->path();
    QVERIFY(dropFiles(main->dropArea(),
                      {folder + QStringLiteral("/a.ipa"), folder + QStringLiteral("/b.txt"),
                       folder + QStringLiteral("/c.apk")}));
    // Of the three names, only a.ipa and c.apk are queued; b.txt raises exactly one refusal.
    QTRY_COMPARE(logic->queue().size(), 2);
    QCOMPARE(m_watcher->seen().size(), 1);
    const ModalWatcher::Seen refusal = m_watcher->seen().constFirst();
    QCOMPARE(refusal.text, QStringLiteral("Warning"));
    QCOMPARE(refusal.informativeText, QStringLiteral("仅支持ipa或apk文件"));
    QCOMPARE(refusal.buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(logic->queue().at(0).fileAddress, folder + QStringLiteral("/a.ipa"));

    // The rows: 20 points high, a remove button tagged 2222 + row, the file's name.
    QTableWidget *table = main->localTableView();
    QCOMPARE(queueNames(main), (QStringList{QStringLiteral("a.ipa"), QStringLiteral("c.apk")}));
    for (int row = 0; row < table->rowCount(); ++row) {
        QCOMPARE(table->rowHeight(row), 20);
        QCOMPARE(main->queueRowButton(row)->tag(), 2222 + row);
        // Inside each 20-point row, the remove button sits at x 2, y 4 and is 12 by 12.
        QCOMPARE(main->queueRowButton(row)->geometry(), QRect(2, 4, 12, 12));
    }

    // Only refused names: one alert each, nothing added. The test is case-sensitive.
    m_watcher->clear();
    // Upper-case "D.IPA" and a name with no extension are both refused. That gives two alerts and
    // leaves the queue at its two entries.
    QVERIFY(dropFiles(main->dropArea(), {folder + QStringLiteral("/D.IPA"),
                                         folder + QStringLiteral("/noextension")}));
    QTRY_COMPARE(m_watcher->seen().size(), 2);
    QCOMPARE(logic->queue().size(), 2);

    // The same file twice gives two entries; remove row 0 and the next row takes tag 2222.
    QVERIFY(dropFiles(main->dropArea(), {folder + QStringLiteral("/c.apk")}));
    // Dropping c.apk a second time is not de-duplicated, so the queue holds a.ipa, c.apk, c.apk.
    QTRY_COMPARE(queueNames(main), (QStringList{QStringLiteral("a.ipa"), QStringLiteral("c.apk"),
                                                QStringLiteral("c.apk")}));
    // Removing row 0 drops a.ipa. The tags are renumbered from 2222, so each tag still matches the
    // row it sits in.
    main->queueRowButton(0)->click();
    QTRY_COMPARE(queueNames(main), (QStringList{QStringLiteral("c.apk"), QStringLiteral("c.apk")}));
    QCOMPARE(main->queueRowButton(0)->tag(), 2222);
    QCOMPARE(main->queueRowButton(1)->tag(), 2223);
    // Still two alerts: neither the duplicate drop nor the removal raised one.
    QCOMPARE(m_watcher->seen().size(), 2);
}

void TestGui::dragWithoutCopyIsRefused()
{
    startApp();
    MainWindow *main = m_delegate->mainWindow();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(m_files->filePath(QStringLiteral("a.ipa")))});
    // An enter offering only the move action is refused, even though it carries a file URL.
    QDragEnterEvent moveOnly(QPoint(5, 5), Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main->dropArea(), &moveOnly);
    QVERIFY(!moveOnly.isAccepted());

    QMimeData text;
    text.setText(QStringLiteral("/tmp/a.ipa"));
    // Plain text that looks like a path is refused as well; nothing reaches the queue.
    QDragEnterEvent noFiles(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main->dropArea(), &noFiles);
    QVERIFY(!noFiles.isAccepted());
    QVERIFY(main->run()->queue().isEmpty());
}

void TestGui::wholeRunPublishesBoth()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    PublishRun *logic = main->run();
    // makeFile writes a 300 KiB apk and makeIpa builds an ipa. An empty path from either means the
    // file could not be made.
    const QString apk = makeFile(QStringLiteral("demo.apk"), 300 * 1024);
    const QString ipa = makeIpa(QStringLiteral("Demo.ipa"));
    QVERIFY(!apk.isEmpty() && !ipa.isEmpty());
    QVERIFY(dropFiles(main->dropArea(), {apk, ipa}));
    QTRY_COMPARE(logic->queue().size(), 2);

    main->startButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(main->startButton()->text(), QStringLiteral("停止上传"),
                              kServiceWaitMs);
    // The completion text appears only when the whole run ends, so this wait gets the long run
    // timeout.
    QTRY_COMPARE_WITH_TIMEOUT(main->uploadAppName()->text(), QStringLiteral("上传完毕"),
                              kRunWaitMs);
    HudAlert *hud = HudAlert::shared();
    QCOMPARE(hud->message(), QStringLiteral("上传完毕"));
    QCOMPARE(hud->alertType(), int(HudAlert::Success));
    QCOMPARE(main->startButton()->text(), QStringLiteral("开始上传"));
    QCOMPARE(main->windowTitle(), QStringLiteral("Plumex v") + QStringLiteral(PLUMEX_VERSION));
    QVERIFY(logic->queue().isEmpty());
    QCOMPARE(main->localTableView()->rowCount(), 0);
    QVERIFY(main->uploadPercent()->text().isEmpty());
    QVERIFY(!main->activityIndicator()->isVisible());
    QTRY_COMPARE(main->uploadProgressIndicator()->doubleValue(), 0.0);
    // After success, no page-set folder is left in the destination folder.
    QVERIFY(pageSetFolders(main).isEmpty());

    // Published in queue order, each row with its copy button, each page in the bucket.
    const QList<PublishedRecord> &published = logic->publishedList();
    QCOMPARE(published.size(), 2);
    QCOMPARE(published.at(0).appName, QStringLiteral("demo"));
    // The published name is the file's base name with its case kept: "demo.apk" gives "demo" and
    // "Demo.ipa" gives "Demo". They are listed in queue order.
    QCOMPARE(published.at(1).appName, QStringLiteral("Demo"));
    QTableWidget *table = main->successTableView();
    QTRY_COMPARE(table->rowCount(), 2);
    const QString base = m_stack->bucket().downloadBase();
    for (int row = 0; row < 2; ++row) {
        const QString address = published.at(row).appAddress;
        // Each address must start with the bucket's download base and end in /i.html. Copy buttons
        // are tagged 3333 + row.
        QVERIFY2(address.startsWith(base) && address.endsWith(QStringLiteral("/i.html")),
                 qPrintable(address));
        QCOMPARE(table->rowHeight(row), 20);
        QCOMPARE(main->publishedRowButton(row)->tag(), 3333 + row);
        QCOMPARE(main->publishedRowButton(row)->text(), QStringLiteral("复制"));
        auto *name = qobject_cast<PublishedNameView *>(table->cellWidget(row, 0));
        auto *link = qobject_cast<PublishedAddressView *>(table->cellWidget(row, 1));
        QVERIFY(name && link);
        QCOMPARE(name->nameLabel()->text(), published.at(row).appName);
        QCOMPARE(link->addressLabel()->text(), address);
        // A 200 from the bucket proves the page is actually served, not just listed.
        QCOMPARE(httpStatus(address), 200);
    }

    // Copy one, copy all: the exact texts.
    QGuiApplication::clipboard()->clear();
    main->publishedRowButton(1)->click();
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), published.at(1).appAddress);
    QCOMPARE(hud->message(), QStringLiteral("复制成功"));
    main->copyAllButton()->click();
    // Copy all writes name, newline, address and a blank line for each record. With addresses A
    // and B this gives "demo\nA\n\nDemo\nB\n\n".
    QTRY_COMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("demo\n%1\n\nDemo\n%2\n\n")
                     .arg(published.at(0).appAddress, published.at(1).appAddress));
}

void TestGui::removeWhilePackageInProgressIsRefused()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    PublishRun *logic = main->run();
    const QString apk = makeFile(QStringLiteral("slow.apk"), 64 * 1024);
    QVERIFY(!apk.isEmpty());
    QVERIFY(dropFiles(main->dropArea(), {apk}));
    QTRY_COMPARE(logic->queue().size(), 1);

    // Every answer of the bucket waits, so the package stays in progress for a while.
    QVERIFY(m_stack->bucket().setShaping(4000, 0));
    // The guard resets the bucket's admin settings even when a failed check returns from the test
    // early.
    const auto unshape = qScopeGuard([this] { m_stack->bucket().resetAdmin(); });
    main->startButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(logic->runState(), PublishRun::RunState::Publishing, kServiceWaitMs);
    QTRY_COMPARE(main->uploadAppName()->text(), QStringLiteral("正在上传：slow"));
    QVERIFY(!main->activityIndicator()->isVisible());
    // While publishing, the spinner is hidden and a page-set folder already exists in the
    // destination folder.
    QVERIFY(!pageSetFolders(main).isEmpty());

    // A remove click during publishing is refused with a warning HUD. The queue and run state stay
    // as they were.
    main->queueRowButton(0)->click();
    HudAlert *hud = HudAlert::shared();
    QTRY_COMPARE(hud->message(), QStringLiteral("请停止上传后删除"));
    QCOMPARE(hud->alertType(), int(HudAlert::Warning));
    QCOMPARE(logic->queue().size(), 1);
    QCOMPARE(logic->runState(), PublishRun::RunState::Publishing);

    // The same button stops the run: the package stays first, its page set is swept.
    main->startButton()->click();
    // No wait is needed: the stop click returns the run to Idle before click() returns.
    QCOMPARE(logic->runState(), PublishRun::RunState::Idle);
    QCOMPARE(main->startButton()->text(), QStringLiteral("开始上传"));
    QCOMPARE(queueNames(main), QStringList{QStringLiteral("slow.apk")});
    QVERIFY(pageSetFolders(main).isEmpty());
    QVERIFY(main->uploadAppName()->text().isEmpty());
    // The abandoned uploads report themselves.
    QTRY_COMPARE_WITH_TIMEOUT(hud->message(), QStringLiteral("网络异常或您已取消"), kServiceWaitMs);
}

void TestGui::progressBarTellsBytesRateAndTimeLeft()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    PublishRun *logic = main->run();
    const QString apk = makeFile(QStringLiteral("big.apk"), 24 * 1024 * 1024);
    QVERIFY(!apk.isEmpty());
    QVERIFY(dropFiles(main->dropArea(), {apk}));
    QTRY_COMPARE(logic->queue().size(), 1);
    ProgressBar *bar = main->uploadProgressIndicator();
    // The recorder is installed before the run starts, so every tooltip change of both runs is
    // recorded.
    ToolTipRecorder recorder(bar);

    // Slow enough for a rate to be told before the first blocks are in.
    DevBucketProcess &bucket = m_stack->bucket();
    // Resetting first keeps shaping left by another test from adding to this one.
    QVERIFY(bucket.resetAdmin());
    QVERIFY(bucket.setShaping(0, 8000));
    const auto unshape = qScopeGuard([&bucket] { bucket.resetAdmin(); });
    main->startButton()->click();
    // Waits until the bucket has accepted at least one block, so the second run has something to
    // resume from.
    QTRY_VERIFY_WITH_TIMEOUT(acceptedBlocks(bucket) > 0, kRunWaitMs);
    // Then stop: the blocks taken stay in the bucket for the next run.
    main->startButton()->click();
    QCOMPARE(logic->runState(), PublishRun::RunState::Idle);
    QVERIFY(bar->toolTip().isEmpty());
    QVERIFY(bar->accessibleDescription().isEmpty());
    // std::exchange moves the first run's entries out and empties the recorder, so secondRun holds
    // only the second run's tooltips.
    const QList<std::pair<QString, QString>> firstRun = std::exchange(recorder.said, {});

    // Started again, the package's upload resumes.
    main->startButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(main->uploadAppName()->text(), QStringLiteral("上传完毕"),
                              kRunWaitMs);
    QCOMPARE(logic->publishedList().size(), 1);
    QVERIFY(bar->toolTip().isEmpty());
    const QList<std::pair<QString, QString>> secondRun = recorder.said;

    // A told text looks like "已上传 3.0 MiB / 24.0 MiB · 512 KiB/s · 剩余 0:41". After a resume, a
    // bracketed "续传" part with the resumed amount follows.
    const QRegularExpression told(
        QStringLiteral("^已上传 [0-9.]+ (B|KiB|MiB) / 24\\.0 MiB · [0-9.]+ (B|KiB|MiB)/s · 剩余 "
                       "[0-9]+:[0-9]{2}(（续传 [0-9.]+ (KiB|MiB)）)?$"));
    // True if any recorded tooltip matches the pattern, has an identical accessible description,
    // and contains the resume marker exactly when resumed is true.
    const auto tellsAll = [&](const QList<std::pair<QString, QString>> &said, bool resumed) {
        for (const auto &[toolTip, description] : said) {
            if (told.match(toolTip).hasMatch() && description == toolTip &&
                toolTip.contains(QStringLiteral("（续传 ")) == resumed)
                return true;
        }
        return false;
    };
    // On failure, the last tooltip is printed. On an empty list, value(-1) yields an empty pair,
    // so an empty text is printed.
    QVERIFY2(tellsAll(firstRun, false), qPrintable(firstRun.value(firstRun.size() - 1).first));
    QVERIFY2(tellsAll(secondRun, true), qPrintable(secondRun.value(secondRun.size() - 1).first));
    // The object exists: nothing is kept for it any more.
    QCOMPARE(QDir(uploadCheckpointFolder()).entryList(QDir::Files | QDir::NoDotAndDotDot),
             QStringList());
}

void TestGui::choicesAndCleanUpBoxAreBound()
{
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    QComboBox *host = main->hostSelectButton();
    QComboBox *html = main->htmlSelectButton();
    QCOMPARE(host->count(), 4);
    QCOMPARE(host->itemText(3), QStringLiteral("北美"));
    QCOMPARE(html->count(), 4);
    QCOMPARE(html->itemText(0), QStringLiteral("模板一"));

    host->setCurrentIndex(3);
    // setCurrentIndex does not emit activated, so the test emits it the way a user's choice would.
    emit host->activated(3);
    QCOMPARE(main->choices().runSettings().region.name, QStringLiteral("北美"));
    QCOMPARE(RememberedChoices::region(), std::optional<QString>(QStringLiteral("北美")));
    html->setCurrentIndex(2);
    emit html->activated(2);
    QCOMPARE(main->choices().runSettings().pageTemplate.displayName, QStringLiteral("模板三"));

    // The box follows the service's switch; its state is remembered.
    QVERIFY(main->deleteCheck()->isVisible());
    main->deleteCheck()->click();
    QVERIFY(RememberedChoices::cleanUpTicked());
    // The presenter's settings are copied with isCloseDelete set to "1". This hides the box but
    // keeps it ticked.
    StorageSettings switchedOff = main->presenter()->storageSettings();
    switchedOff.isCloseDelete = QStringLiteral("1");
    main->setStorageSettings(switchedOff);
    QVERIFY(!main->deleteCheck()->isVisible());
    QVERIFY(main->deleteCheck()->isChecked());

    // A new main window restores the remembered choices.
    m_delegate.reset();
    MainWindow *again = openMainWindow();
    QVERIFY(again);
    QCOMPARE(again->hostSelectButton()->currentText(), QStringLiteral("北美"));
    QCOMPARE(again->htmlSelectButton()->currentText(), QStringLiteral("模板三"));
    QVERIFY(again->deleteCheck()->isChecked());
    QVERIFY(again->deleteCheck()->isVisible());

    // Restores the remembered values so that later tests start from the same choices.
    RememberedChoices::setRegion(QStringLiteral("华东"));
    RememberedChoices::setTemplateName(QStringLiteral("模板一"));
    RememberedChoices::setCleanUpTicked(false);
}
