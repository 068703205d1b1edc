// The feedback widgets on their own: message panel, spinner, progress movement, text-field
// shortcuts, two-button alert.

#include "TestGui.h"
#include "app/ActivitySpinner.h"
#include "app/BusyOverlay.h"
#include "app/HudAlert.h"
#include "app/ModalAlert.h"
#include "app/ProgressBar.h"

#include <QClipboard>
#include <QGraphicsEffect>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A plain window of 400 × 300 with one button in its top-left corner.
struct TestWindow
{
    QWidget window;
    QPushButton *button;

    // The button is parented to the window and is deleted with it; showing the window gives the
    // panel a real, visible parent to centre on and to take clicks from.
    TestWindow()
        : button(new QPushButton(QStringLiteral("target"), &window))
    {
        window.resize(400, 300);
        button->setGeometry(5, 5, 80, 30);
        window.show();
    }
};

} // namespace

// Kinds 0 to 3 each map to their own icon resource; the last row checks that a null message is
// accepted with the error kind.
void TestGui::hudShowsKindIconAndMessage_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("icon");
    QTest::newRow("information") << 0 << QStringLiteral("提示") << ":/app/HudAlertInfo.svg";
    QTest::newRow("warning") << 1 << QStringLiteral("请停止上传后删除") << ":/app/HudAlertWarn.svg";
    QTest::newRow("error") << 2 << QStringLiteral("请添加上传文件") << ":/app/HudAlertError.svg";
    QTest::newRow("success") << 3 << QStringLiteral("上传完毕") << ":/app/HudAlertSuccess.svg";
    QTest::newRow("absent message") << 2 << QString() << ":/app/HudAlertError.svg";
}

void TestGui::hudShowsKindIconAndMessage()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(QString, icon);
    TestWindow parent;
    HudAlert::alertWithWindow(&parent.window, kind, message);
    HudAlert *hud = HudAlert::shared();
    QVERIFY(hud->isShowing());
    QCOMPARE(hud->alertType(), kind);
    // A null message must come back as a null string, not an empty one.
    QCOMPARE(hud->message(), message.isNull() ? QString() : message);
    QCOMPARE(HudAlert::iconName(kind), icon);
    QVERIFY(!hud->window()->iconView()->pixmap().isNull());
    QVERIFY(hud->window()->iconView()->isVisibleTo(hud->window()));
    // A black panel with 13-point corners over the middle of the window.
    QCOMPARE(hud->window()->cornerRadius(), 13.0);
    QCOMPARE(hud->window()->parentWidget(), &parent.window);
    // With the 400 × 300 window, rect().center() is (199, 149); the 2-pixel Manhattan slack
    // absorbs rounding when the panel's size halves unevenly.
    const QPoint offset = hud->window()->geometry().center() - parent.window.rect().center();
    QVERIFY(offset.manhattanLength() <= 2);
    auto *fade = hud->window()->graphicsEffect();
    QVERIFY(fade);
    // QTRY because the fade-in animates the opacity and reaches kShownOpacity only after some
    // event-loop turns.
    QTRY_COMPARE(fade->property("opacity").toDouble(), HudAlert::kShownOpacity);
    const QImage panel = hud->window()->grab().toImage();
    // A pixel three rows down in the middle of the top edge lies inside the panel's body, while
    // (0, 0) lies outside the 13-point rounded corner and must be fully transparent.
    const QColor middle = panel.pixelColor(panel.width() / 2, 3);
    QCOMPARE(middle.rgb(), QColor(Qt::black).rgb());
    QVERIFY(middle.alpha() > 0);
    QCOMPARE(panel.pixelColor(0, 0).alpha(), 0);
}

void TestGui::secondHudMessageReplacesFirst()
{
    TestWindow parent;
    HudAlert *hud = HudAlert::shared();
    HudAlert::alertWithWindow(&parent.window, HudAlert::Error, QStringLiteral("第一条"));
    // Until the first message's countdown has visibly run down.
    QTRY_VERIFY(hud->dismissTimer().isActive() &&
                hud->dismissTimer().remainingTime() <= hud->dismissTimer().interval() - 300);
    const int firstLeft = hud->dismissTimer().remainingTime();
    HudAlert::alertWithWindow(&parent.window, HudAlert::Success, QStringLiteral("第二条"));
    // The second message takes the one panel, with its own icon and a whole second of its own.
    QCOMPARE(hud->message(), QStringLiteral("第二条"));
    QCOMPARE(hud->alertType(), int(HudAlert::Success));
    // Exactly one panel child: the second message replaces the first instead of stacking another
    // panel.
    QCOMPARE(parent.window.findChildren<HudAlertWindow *>().size(), 1);
    QVERIFY(hud->dismissTimer().isActive());
    QVERIFY2(hud->dismissTimer().remainingTime() > firstLeft,
             qPrintable(QStringLiteral("%1 left after the second, %2 after the first")
                            .arg(hud->dismissTimer().remainingTime())
                            .arg(firstLeft)));
    QVERIFY(hud->isShowing());

    // Over another window the same panel moves there.
    TestWindow other;
    HudAlert::alertWithWindow(&other.window, HudAlert::Warning, QStringLiteral("第三条"));
    QCOMPARE(hud->window()->parentWidget(), &other.window);
    // Reparenting leaves no panel behind on the first window.
    QVERIFY(parent.window.findChildren<HudAlertWindow *>().isEmpty());
}

void TestGui::hudFadesAfterItsSecond()
{
    TestWindow parent;
    HudAlert::alertWithWindow(&parent.window, HudAlert::Success, QStringLiteral("复制成功"));
    HudAlert *hud = HudAlert::shared();
    QVERIFY(hud->dismissTimer().isActive());
    QCOMPARE(hud->dismissTimer().interval(), HudAlert::kShowMs);
    // Ten seconds leaves ample room above kShowMs plus the fade, for slow sanitizer builds.
    QTRY_VERIFY_WITH_TIMEOUT(!hud->isShowing(), 10000);
    QTRY_VERIFY(!hud->window()->isVisible());
    // It stays attached to the window it reported on until the next message moves it.
    QCOMPARE(hud->window()->parentWidget(), &parent.window);
}

void TestGui::clickOutsideHudDismissesAndReachesTarget()
{
    TestWindow parent;
    QSignalSpy clicked(parent.button, &QPushButton::clicked);
    HudAlert::alertWithWindow(&parent.window, HudAlert::Error,
                              QStringLiteral("网络异常或您已取消"));
    HudAlert *hud = HudAlert::shared();
    // The panel watches clicks only while it is showing; the check at the end expects the watch to
    // stop once it is dismissed.
    QVERIFY(hud->isWatchingClicks());
    // A click on the panel itself dismisses it too, and is not passed through it.
    QTest::mouseClick(hud->window(), Qt::LeftButton, {}, QPoint(10, 10));
    QVERIFY(!hud->isShowing());
    QCOMPARE(clicked.count(), 0);

    HudAlert::alertWithWindow(&parent.window, HudAlert::Error,
                              QStringLiteral("网络异常或您已取消"));
    QVERIFY(hud->isShowing());
    // A click outside the panel both dismisses it and still reaches the button it landed on, so
    // clicked counts exactly one.
    QTest::mouseClick(parent.button, Qt::LeftButton);
    QVERIFY(!hud->isShowing());
    QVERIFY(!hud->isWatchingClicks());
    QCOMPARE(clicked.count(), 1);
}

void TestGui::oneHideRemovesEverySpinner()
{
    QWidget view;
    view.resize(300, 200);
    view.show();
    // Hiding when no spinner exists is a no-op.
    BusyOverlay::hide(&view);
    QVERIFY(view.findChildren<ActivitySpinner *>().isEmpty());

    BusyOverlay::show(&view);
    BusyOverlay::show(&view);
    const QList<ActivitySpinner *> spinners = view.findChildren<ActivitySpinner *>();
    QCOMPARE(spinners.size(), 2);
    for (const ActivitySpinner *spinner : spinners) {
        // Each spinner is 50 × 50 and centred in the 300 × 200 view: x = (300 − 50) / 2 = 125, y =
        // (200 − 50) / 2 = 75.
        QCOMPARE(spinner->geometry(), QRect(125, 75, 50, 50));
        QVERIFY(spinner->isVisible());
        QVERIFY(spinner->isAnimating());
    }
    // One placed there by other code goes as well.
    auto *own = new ActivitySpinner(QRect(0, 0, 50, 50), &view);
    BusyOverlay::hide(&view);
    QVERIFY(view.findChildren<ActivitySpinner *>().isEmpty());
    // own is still readable here while it fades; the deferred deletions are flushed next so it
    // does not outlive this test.
    QVERIFY(!own->isVisible());
    QVERIFY(own->isFadingOut());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestGui::spinnerFadeLightsNoFinAgain()
{
    ActivitySpinner spinner(QRect(0, 0, 50, 50));
    QVERIFY(!spinner.isAnimating());
    spinner.startAnimation();
    QVERIFY(spinner.isAnimating());
    // Right after startAnimation, before any frame, the lit position is 1.
    QCOMPARE(spinner.position(), 1);
    // The lit fin steps 0, 11, 10, ...: clockwise, one fin a tick.
    const QList<int> expected{0, 11, 10, 9};
    for (int step : expected) {
        spinner.updateFrame();
        QCOMPARE(spinner.position(), step);
        QCOMPARE(spinner.finAlpha(step), 1.0);
    }

    spinner.stopAnimation();
    // stopAnimation starts a fade rather than stopping at once, so the spinner still counts as
    // animating.
    QVERIFY(spinner.isAnimating());
    int ticks = 0;
    // The 100-tick cap ends the loop if the fade never finishes, so the count check below fails
    // instead of hanging.
    while (spinner.isAnimating() && ticks < 100) {
        QList<double> before;
        for (int fin = 0; fin < ActivitySpinner::kFinCount; ++fin)
            before.append(spinner.finAlpha(fin));
        spinner.updateFrame();
        ++ticks;
        for (int fin = 0; fin < ActivitySpinner::kFinCount; ++fin)
            QVERIFY2(spinner.finAlpha(fin) <= before.at(fin), "a fin was lit during the fade");
    }
    // Twelve ticks from a fin lit on the last tick to the floor.
    QCOMPARE(ticks, 12);
    QVERIFY(!spinner.isAnimating());
    for (int fin = 0; fin < ActivitySpinner::kFinCount; ++fin)
        QVERIFY(qAbs(spinner.finAlpha(fin) - ActivitySpinner::kFloorAlpha) < 0.01);

    // A start during the fade resumes at once.
    spinner.startAnimation();
    spinner.updateFrame();
    spinner.stopAnimation();
    spinner.updateFrame();
    spinner.startAnimation();
    // Starting again mid-fade must clear the fade and reset the lit position to 1, as after a
    // fresh start.
    QVERIFY(spinner.isAnimating());
    QVERIFY(!spinner.isFadingOut());
    QCOMPARE(spinner.position(), 1);
}

void TestGui::progressSecondMoveJumpsFirstToTarget()
{
    ProgressBar bar;
    ProgressBar other;
    // ProgressBarAnimation::running() is shared by all bars, which is what the rest of this test
    // relies on.
    bar.animateToDoubleValue(0.5);
    QVERIFY(ProgressBarAnimation::running());
    QCOMPARE(ProgressBarAnimation::running()->duration(), ProgressBarAnimation::kDurationMs);
    QCOMPARE(ProgressBarAnimation::running()->easingCurve().type(), QEasingCurve::Linear);
    // The first move is under way and has not reached its target yet.
    QVERIFY(bar.doubleValue() < 0.5);

    // One movement in the whole process: the next one, on any bar, completes the first.
    bar.animateToDoubleValue(0.8);
    // The second call first jumps the running move to its 0.5 target, then starts a new one from
    // there.
    QCOMPARE(bar.doubleValue(), 0.5);
    QCOMPARE(ProgressBarAnimation::running()->initialValue(), 0.5);
    other.animateToDoubleValue(0.25);
    // A move on another bar completes bar's move to 0.8, while other starts from 0 and only
    // reaches 0.25 over time.
    QCOMPARE(bar.doubleValue(), 0.8);
    QCOMPARE(other.doubleValue(), 0.0);
    QTRY_COMPARE(other.doubleValue(), 0.25);
    QTRY_VERIFY(!ProgressBarAnimation::running());
    QCOMPARE(bar.doubleValue(), 0.8);
}

void TestGui::progressBarTransferText_data()
{
    // Binary mebibyte, so 12.3 * kMiB shows as "12.3 MiB" and 64 * kMiB as "64.0 MiB".
    constexpr qint64 kMiB = 1024 * 1024;
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("resumed");
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<QString>("text");
    // 12.3 * kMiB is truncated to whole bytes; six seconds left shows as 0:06; a zero rate with -1
    // left drops both the rate and the time, and a non-zero resumed amount is appended in
    // parentheses.
    QTest::newRow("uploading") << qint64(12.3 * kMiB) << qint64(0) << 8.1 * kMiB << qint64(6)
                               << QStringLiteral(
                                      "已上传 12.3 MiB / 64.0 MiB · 8.1 MiB/s · 剩余 0:06");
    QTest::newRow("resumed") << 40 * kMiB << 25 * kMiB << 8.1 * kMiB << qint64(3)
                             << QStringLiteral("已上传 40.0 MiB / 64.0 MiB · 8.1 MiB/s · 剩余 "
                                               "0:03（续传 25.0 MiB）");
    QTest::newRow("rate not known yet")
        << qint64(0) << qint64(0) << 0.0 << qint64(-1) << QStringLiteral("已上传 0 B / 64.0 MiB");
    QTest::newRow("resumed, rate not known yet")
        << 25 * kMiB << 25 * kMiB << 0.0 << qint64(-1)
        << QStringLiteral("已上传 25.0 MiB / 64.0 MiB（续传 25.0 MiB）");
}

void TestGui::progressBarTransferText()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, resumed);
    QFETCH(double, rate);
    QFETCH(qint64, left);
    QFETCH(QString, text);
    // The total is 64 MiB in every row.
    QCOMPARE(ProgressBar::transferText(sent, 64 * 1024 * 1024, resumed, rate, left), text);
}

void TestGui::textFieldShortcutsNeedExactlyControl_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("fieldAfter");
    QTest::addColumn<QString>("clipboardAfter");
    QTest::addColumn<QString>("selectedAfter");
    // The field holds "hello world" with "world" selected; the clipboard holds "clip".
    const int control = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    // Columns are key, modifiers, read-only, then the field text, the clipboard and the selection
    // afterwards; cutting "world" leaves "hello " and puts "world" on the clipboard.
    QTest::newRow("copy") << int(Qt::Key_C) << control << false << "hello world"
                          << "world"
                          << "world";
    QTest::newRow("cut") << int(Qt::Key_X) << control << false << "hello "
                         << "world"
                         << "";
    QTest::newRow("paste") << int(Qt::Key_V) << control << false << "hello clip"
                           << "clip"
                           << "";
    // Select all leaves the clipboard's "clip" untouched and selects the whole text.
    QTest::newRow("select all") << int(Qt::Key_A) << control << false << "hello world"
                                << "clip"
                                << "hello world";
    QTest::newRow("copy from read-only") << int(Qt::Key_C) << control << true << "hello world"
                                         << "world"
                                         << "world";
    // Ctrl+V on a read-only field changes nothing: text, clipboard and selection all stay as they
    // were.
    QTest::newRow("no paste into read-only") << int(Qt::Key_V) << control << true << "hello world"
                                             << "clip"
                                             << "world";
    // With Shift added, the same keys must neither copy nor paste.
    QTest::newRow("shift+control+c is no copy")
        << int(Qt::Key_C) << (control | shift) << false << "hello world"
        << "clip"
        << "world";
    QTest::newRow("shift+control+v is no paste")
        << int(Qt::Key_V) << (control | shift) << false << "hello world"
        << "clip"
        << "world";
}

void TestGui::textFieldShortcutsNeedExactlyControl()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, readOnly);
    QFETCH(QString, fieldAfter);
    QFETCH(QString, clipboardAfter);
    QFETCH(QString, selectedAfter);
    QWidget window;
    auto *field = new QLineEdit(QStringLiteral("hello world"), &window);
    field->setReadOnly(readOnly);
    window.show();
    field->setFocus();
    // Selects five characters from index 6 of "hello world", which is "world".
    field->setSelection(6, 5);
    // The clipboard is process-wide, so each row sets it afresh.
    QGuiApplication::clipboard()->setText(QStringLiteral("clip"));
    QTest::keyClick(field, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(field->text(), fieldAfter);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboardAfter);
    QCOMPARE(field->selectedText(), selectedAfter);
}

void TestGui::alertTurnsBackslashNIntoLineBreaks()
{
    // Each literal backslash-n pair, trailing one included, becomes a line break; a null string
    // stays null.
    QCOMPARE(ModalAlert::withLineBreaks(QStringLiteral("一\\n二\\n")), QStringLiteral("一\n二\n"));
    QCOMPARE(ModalAlert::withLineBreaks(QString()), QString());

    int first = 0;
    int second = 0;
    // The watcher answers the modal by returning the label of the button to press, so ask returns
    // with the choice already made.
    m_watcher->setAnswer([](const ModalWatcher::Seen &) { return QStringLiteral("乙"); });
    ModalAlert::ask(
        nullptr, QStringLiteral("标题"), QStringLiteral("a\\nb"), QStringLiteral("甲"),
        [&] { ++first; }, QStringLiteral("乙"), [&] { ++second; });
    // One dialog seen per ask; the title goes to text and the converted message to
    // informativeText.
    QCOMPARE(m_watcher->seen().size(), 1);
    const ModalWatcher::Seen &seen = m_watcher->seen().constFirst();
    QCOMPARE(seen.text, QStringLiteral("标题"));
    QCOMPARE(seen.informativeText, QStringLiteral("a\nb"));
    QCOMPARE(seen.buttons, (QStringList{QStringLiteral("甲"), QStringLiteral("乙")}));
    QCOMPARE(first, 0);
    QCOMPARE(second, 1);

    // An absent callback is skipped.
    m_watcher->setAnswer([](const ModalWatcher::Seen &) { return QStringLiteral("甲"); });
    // The first callback is empty; choosing its button must call nothing, and the second callback
    // must stay at one.
    ModalAlert::ask(nullptr, QStringLiteral("标题"), QString(), QStringLiteral("甲"), {},
                    QStringLiteral("乙"), [&] { ++second; });
    QCOMPARE(m_watcher->seen().size(), 2);
    QCOMPARE(m_watcher->seen().at(1).informativeText, QString());
    QCOMPARE(second, 1);
}
