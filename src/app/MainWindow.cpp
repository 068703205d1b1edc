/*
 * Builds the main window's widgets and wires them to PublishRun, RunChoices and RunPresenter. User
 * actions go to the presenter or the choices, and the run's signals come back to rebuild the two
 * tables and drive the progress bar and spinner. Both tables are rebuilt whole on every change,
 * with row widgets laid over accessible cells, and the tab order is computed again each time.
 * Beside this, a PackageChecker checks the queued packages; m_checking and m_findings, keyed by
 * file address, make sure each queued package is checked once and that its results are shown again
 * after every rebuild.
 */
#include "app/MainWindow.h"

#include "app/ActivitySpinner.h"
#include "app/DefaultButton.h"
#include "app/HudAlert.h"
#include "app/ModalAlert.h"
#include "app/PackageDropArea.h"
#include "app/ProgressBar.h"
#include "app/RowViews.h"
#include "app/RunPresenter.h"
#include "workflow/PackageChecker.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include "service/ServiceClient.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Also used by configActivityIndicator when the central widget has no size yet.
constexpr QSize kInitialSize(760, 600);
// These identifiers are stored in the header items' UserRole, and reloadSuccessTable picks each
// column's view by them rather than by the column's index.
const QString kAppNameColumn = QStringLiteral("appName");
const QString kAddressColumn = QStringLiteral("appAddress");

// Read-only list tables whose rows are widgets: no selection, no editing and no focus on the
// cells, and no horizontal scrolling, with the last column stretched to fill the width.
QTableWidget *listTable(const QStringList &columnIds, const QStringList &titles,
                        const QString &placeholder, QWidget *parent)
{
    auto *table = new ListTableView(int(columnIds.size()), parent);
    table->setPlaceholderText(placeholder);
    for (int column = 0; column < columnIds.size(); ++column) {
        auto *header = new QTableWidgetItem(titles.at(column));
        // The column's identifier, as the row views ask for it.
        header->setData(Qt::UserRole, columnIds.at(column));
        header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        table->setHorizontalHeaderItem(column, header);
    }
    table->verticalHeader()->hide();
    // Both the minimum and the default height are set to the presenter's row height, and Fixed
    // mode stops resizing, so every row fits the row view laid over it.
    table->verticalHeader()->setMinimumSectionSize(RunPresenter::kRowHeight);
    table->verticalHeader()->setDefaultSectionSize(RunPresenter::kRowHeight);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->horizontalHeader()->setHighlightSections(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setShowGrid(false);
    table->setAlternatingRowColors(true);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    // Tab leaves a row's button for the next control instead of walking the table's cells.
    table->setTabKeyNavigation(false);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return table;
}

// A cell under a row view: no text of its own on screen, the row view's text for screen readers,
// which read a table's cells and not the widgets laid over them.
QTableWidgetItem *accessibleCell(const QString &text)
{
    auto *item = new QTableWidgetItem;
    item->setData(Qt::AccessibleTextRole, text);
    // Only enabled: the cell cannot be selected or edited, so the keyboard and clicks reach the
    // widget laid over it.
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

// The table deletes replaced row views later, from the event loop; until then they are hidden,
// so neither Tab nor a screen reader finds a row that has gone.
void retireRowViews(QTableWidget *table)
{
    // Hides the widget in every cell before setRowCount and setCellWidget replace them.
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            if (QWidget *view = table->cellWidget(row, column))
                view->hide();
        }
    }
}

QLabel *captionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

} // namespace

// The members are created in the order they are declared: m_choices comes before m_run and
// m_presenter, which use it.
MainWindow::MainWindow(ServiceClient &service, QWidget *parent)
    : QMainWindow(parent)
    , m_service(service)
    , m_choices(std::make_unique<RunChoices>(service.deployment()))
    , m_run(new PublishRun(service, this))
    , m_presenter(new RunPresenter(*m_run, *m_choices, this))
    , m_checker(new PackageChecker(this))
{
    // The first context has no storage settings, so the addresses are not known yet;
    // setStorageSettings checks for this before it decides whether to check every package again.
    m_checker->setContext(Preflight::contextFor(service.deployment(), std::nullopt));
    connect(m_checker, &PackageChecker::checked, this, &MainWindow::packageChecked);
    setObjectName(QStringLiteral("ipaWindow"));
    setWindowTitle(RunPresenter::windowTitleText());
    // The run takes the saved choices before any widget exists.
    m_run->setSettings(m_choices->runSettings());
    // buildWindow must come first: bindRun and fillChoices use the widgets it makes, and
    // configActivityIndicator needs the central widget it sets.
    buildWindow();
    bindRun();
    fillChoices();
    configActivityIndicator();
}

MainWindow::~MainWindow() = default;

ActivitySpinner *MainWindow::activityIndicator() const
{
    return m_activityIndicator;
}

void MainWindow::buildWindow()
{
    resize(kInitialSize);
    setMinimumSize(640, 520);
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("mainView"));
    setCentralWidget(view);
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(16, 14, 16, 16);
    layout->setSpacing(10);

    // The drop target with the queue inside it.
    m_dropArea = new PackageDropArea(view);
    auto *dropLayout = new QVBoxLayout(m_dropArea);
    dropLayout->setContentsMargins(12, 10, 12, 12);
    dropLayout->setSpacing(8);
    auto *dropTitle = new QHBoxLayout;
    auto *queueCaption = captionLabel(QStringLiteral("待上传"), m_dropArea);
    auto *dropHint = new QLabel(QStringLiteral("把 .ipa 或 .apk 文件拖到这里"), m_dropArea);
    for (QLabel *label : {queueCaption, dropHint}) {
        QPalette palette = label->palette();
        // The caption is drawn white and the hint light gray.
        palette.setColor(QPalette::WindowText, label == queueCaption ? Qt::white : Qt::lightGray);
        label->setPalette(palette);
    }
    m_addButton = new QPushButton(QStringLiteral("添加安装包…"), m_dropArea);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    m_addButton->setToolTip(QStringLiteral("选择 .ipa 或 .apk 文件（Ctrl+O）"));
    dropTitle->addWidget(queueCaption);
    dropTitle->addStretch();
    dropTitle->addWidget(dropHint);
    dropTitle->addSpacing(8);
    dropTitle->addWidget(m_addButton);
    dropLayout->addLayout(dropTitle);
    m_localTableView = listTable(
        {QStringLiteral("fileName")}, {QStringLiteral("文件")},
        QStringLiteral("还没有待上传的安装包\n从文件管理器把 .ipa 或 .apk 拖进来"), m_dropArea);
    m_localTableView->horizontalHeader()->hide();
    m_localTableView->setObjectName(QStringLiteral("localTableView"));
    m_localTableView->setAccessibleName(QStringLiteral("待上传"));
    m_dropArea->setAccessibleName(QStringLiteral("待上传的安装包"));
    m_dropArea->setAccessibleDescription(dropHint->text());
    dropLayout->addWidget(m_localTableView);
    // The stretch factors 3 and 2 give the queue three fifths of the spare height and the
    // published list two fifths.
    layout->addWidget(m_dropArea, 3);

    // Choices and the start button.
    auto *options = new QHBoxLayout;
    options->setSpacing(8);
    m_hostSelectButton = new QComboBox(view);
    m_hostSelectButton->setObjectName(QStringLiteral("hostSelectButton"));
    m_htmlSelectButton = new QComboBox(view);
    m_htmlSelectButton->setObjectName(QStringLiteral("htmlSelectButton"));
    m_deleteCheck = new QCheckBox(QStringLiteral("发布前清理一天前的上传"), view);
    m_deleteCheck->setObjectName(QStringLiteral("deleteCheck"));
    m_startButton = new QPushButton(QStringLiteral("开始上传"), view);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_startButton->setMinimumWidth(110);
    auto *hostCaption = new QLabel(QStringLiteral("存储区域"), view);
    hostCaption->setBuddy(m_hostSelectButton);
    m_hostSelectButton->setAccessibleName(hostCaption->text());
    auto *htmlCaption = new QLabel(QStringLiteral("页面模板"), view);
    htmlCaption->setBuddy(m_htmlSelectButton);
    m_htmlSelectButton->setAccessibleName(htmlCaption->text());
    options->addWidget(hostCaption);
    options->addWidget(m_hostSelectButton);
    options->addSpacing(10);
    options->addWidget(htmlCaption);
    options->addWidget(m_htmlSelectButton);
    m_androidDetailsCheck = new QCheckBox(QStringLiteral("读取安卓应用信息"), view);
    m_androidDetailsCheck->setObjectName(QStringLiteral("androidDetailsCheck"));
    m_androidDetailsCheck->setToolTip(QStringLiteral("安卓安装页显示应用自己的名称、版本和图标"));
    options->addWidget(m_androidDetailsCheck);
    options->addSpacing(10);
    options->addWidget(m_deleteCheck);
    options->addStretch();
    options->addWidget(m_startButton);
    layout->addLayout(options);

    // Status, percentage and progress.
    auto *status = new QHBoxLayout;
    m_uploadAppName = new QLabel(view);
    m_uploadAppName->setObjectName(QStringLiteral("uploadAppName"));
    m_uploadAppName->setTextFormat(Qt::PlainText);
    m_uploadPercent = new QLabel(view);
    m_uploadPercent->setObjectName(QStringLiteral("uploadPercent"));
    m_uploadPercent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_uploadPercent->setMinimumWidth(48);
    status->addWidget(m_uploadAppName, 1);
    status->addWidget(m_uploadPercent);
    layout->addLayout(status);
    m_uploadProgressIndicator = new ProgressBar(view);
    m_uploadProgressIndicator->setObjectName(QStringLiteral("uploadProgressIndicator"));
    m_uploadProgressIndicator->setFixedHeight(8);
    m_uploadProgressIndicator->setAccessibleName(QStringLiteral("上传进度"));
    layout->addWidget(m_uploadProgressIndicator);

    // The published list.
    auto *publishedTitle = new QHBoxLayout;
    publishedTitle->addWidget(captionLabel(QStringLiteral("本次已发布"), view));
    publishedTitle->addStretch();
    m_copyAllButton = new QPushButton(QStringLiteral("全部复制"), view);
    m_copyAllButton->setObjectName(QStringLiteral("copyAllButton"));
    m_copyAllButton->setAccessibleName(QStringLiteral("全部复制安装页地址"));
    publishedTitle->addWidget(m_copyAllButton);
    layout->addSpacing(4);
    layout->addLayout(publishedTitle);
    m_successTableView = listTable({kAppNameColumn, kAddressColumn},
                                   {QStringLiteral("名称"), QStringLiteral("安装页地址")},
                                   QStringLiteral("发布完成后，安装页地址会列在这里"), view);
    m_successTableView->setObjectName(QStringLiteral("successTableView"));
    m_successTableView->setAccessibleName(QStringLiteral("本次已发布"));
    m_successTableView->setColumnWidth(0, 170);
    layout->addWidget(m_successTableView, 2);

    // The keyboard: Ctrl+O adds packages; Enter starts the upload whenever the queue has
    // packages and no dialog is open, wherever the focus is; with none, a focused button takes
    // it.
    auto *addAction = new QAction(QStringLiteral("添加安装包…"), this);
    addAction->setObjectName(QStringLiteral("addPackagesAction"));
    addAction->setShortcut(QKeySequence::Open);
    addAction->setShortcutContext(Qt::WindowShortcut);
    QWidget::addAction(addAction);
    connect(addAction, &QAction::triggered, this, &MainWindow::choosePackages);
    connect(m_addButton, &QPushButton::clicked, this, &MainWindow::choosePackages);
    // With autoDefault set, a focused button takes Enter whenever the start button is not the
    // default.
    for (QPushButton *button : {m_addButton, m_startButton, m_copyAllButton})
        button->setAutoDefault(true);
    // The start button is the default only while the queue is not empty; the lambda is asked again
    // each time.
    installDefaultButton(
        this, m_startButton, [this] { return !m_run->queue().isEmpty(); },
        EnterGoes::ToDefaultButton);
    // The add button has the first focus, so Enter or Space on a fresh window opens the file
    // dialog.
    m_addButton->setFocus();
    updateTabOrder();
}

void MainWindow::updateTabOrder()
{
    // Reading order: the add button, each queue row's remove button, the choices, start, copy all,
    // then each published row's copy button.
    QList<QWidget *> order{m_addButton};
    for (int row = 0; row < m_localTableView->rowCount(); ++row) {
        if (QPushButton *button = queueRowButton(row))
            order.append(button);
    }
    order.append({m_hostSelectButton, m_htmlSelectButton, m_androidDetailsCheck, m_deleteCheck,
                  m_startButton, m_copyAllButton});
    for (int row = 0; row < m_successTableView->rowCount(); ++row) {
        if (QPushButton *button = publishedRowButton(row))
            order.append(button);
    }
    // Chains neighbouring pairs: a to b, then b to c, and so on.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));
}

void MainWindow::choosePackages()
{
    // When no folder is remembered, or the remembered one has gone, the dialog opens in Downloads,
    // or in the home folder if Downloads is missing.
    if (m_packageFolder.isEmpty() || !QFileInfo(m_packageFolder).isDir()) {
        const QString downloads =
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        m_packageFolder = QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
    }
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, QStringLiteral("添加安装包"), m_packageFolder,
                                      QStringLiteral("安装包 (*.ipa *.apk);;所有文件 (*)"));
    if (paths.isEmpty())
        return;
    // Remembers the folder of the first chosen file for the next dialog.
    m_packageFolder = QFileInfo(paths.constFirst()).absolutePath();
    addPackages(paths);
}

void MainWindow::bindRun()
{
    RunPresenter *presenter = m_presenter;
    // Each presenter signal maps straight to one widget or window call, so the window keeps no run
    // state of its own.
    connect(presenter, &RunPresenter::hud, this,
            [this](int kind, const QString &text) { HudAlert::alertWithWindow(this, kind, text); });
    connect(presenter, &RunPresenter::alert, this,
            [this](const QString &title, const QString &message) {
                ModalAlert::show(this, QMessageBox::Warning, title, message, QStringLiteral("OK"));
            });
    connect(presenter, &RunPresenter::statusText, m_uploadAppName, &QLabel::setText);
    connect(presenter, &RunPresenter::percentText, m_uploadPercent, &QLabel::setText);
    connect(presenter, &RunPresenter::progress, m_uploadProgressIndicator,
            &ProgressBar::animateToDoubleValue);
    connect(presenter, &RunPresenter::startButtonTitle, m_startButton, &QPushButton::setText);
    connect(presenter, &RunPresenter::windowTitle, this, &QWidget::setWindowTitle);
    connect(presenter, &RunPresenter::clipboardText, this,
            [](const QString &text) { QGuiApplication::clipboard()->setText(text); });
    connect(presenter, &RunPresenter::cleanUpBoxVisible, m_deleteCheck, &QWidget::setVisible);

    PublishRun *run = m_run;
    ProgressBar *bar = m_uploadProgressIndicator;
    connect(run, &PublishRun::uploadStarted, bar, &ProgressBar::beginTransfer);
    connect(run, &PublishRun::uploadProgressed, bar, [bar](const PublishEvent::Progress &sent) {
        bar->showTransfer(sent.bytesSent, sent.totalBytes, sent.resumedBytes);
    });
    // Any state other than Publishing ends the bar's transfer display, whether the run finished,
    // failed or stopped.
    connect(run, &PublishRun::runStateChanged, bar, [bar](PublishRun::RunState state) {
        if (state != PublishRun::RunState::Publishing)
            bar->endTransfer();
    });
    connect(run, &PublishRun::preparingChanged, this, &MainWindow::setSpinnerTurning);
    connect(run, &PublishRun::queueChanged, this, &MainWindow::reloadLocalTable);
    connect(run, &PublishRun::publishedChanged, this, &MainWindow::reloadSuccessTable);

    // Drops and addPackages both go through the presenter's intake, so they get the same alerts
    // and ordering.
    connect(m_dropArea, &PackageDropArea::filesDropped, presenter, &RunPresenter::addPackages);
    connect(m_startButton, &QPushButton::clicked, presenter, &RunPresenter::pressStart);
    connect(m_copyAllButton, &QPushButton::clicked, presenter, &RunPresenter::copyAll);
    // clicked and activated fire only on user action, so setChecked and setCurrentIndex in
    // fillChoices do not write back into the choices.
    connect(m_deleteCheck, &QCheckBox::clicked, this,
            [this](bool checked) { m_choices->setCleanUpTicked(checked); });
    connect(m_hostSelectButton, &QComboBox::activated, this,
            [this](int index) { m_choices->chooseRegion(index); });
    connect(m_htmlSelectButton, &QComboBox::activated, this,
            [this](int index) { m_choices->chooseTemplate(index); });
    connect(m_androidDetailsCheck, &QCheckBox::clicked, this,
            [this](bool checked) { m_choices->setAndroidDetails(checked); });
}

void MainWindow::fillChoices()
{
    // Blocks the box's signals while it is cleared and refilled, so the changing current index is
    // not reported.
    const auto fill = [](QComboBox *box, const QStringList &titles, int selected) {
        const QSignalBlocker quiet(box);
        box->clear();
        box->addItems(titles);
        box->setCurrentIndex(selected);
    };
    QStringList regions;
    for (const HostModel &row : m_choices->regions())
        regions.append(row.name);
    fill(m_hostSelectButton, regions, m_choices->regionIndex());
    QStringList templates;
    for (const HtmlModel &row : m_choices->templates())
        templates.append(row.displayName);
    fill(m_htmlSelectButton, templates, m_choices->templateIndex());
    const QSignalBlocker quiet(m_deleteCheck);
    m_deleteCheck->setChecked(m_choices->cleanUpTicked());
    m_androidDetailsCheck->setChecked(m_choices->androidDetails());
}

void MainWindow::configActivityIndicator()
{
    // Centred in the main view as the window is made; it stays where it was put.
    QWidget *view = centralWidget();
    // Before the window is shown or laid out, the central widget may have no size, so the initial
    // window size is used. For 760x600 the 50x50 frame starts at (355, 275).
    const QSize size = view->size().isEmpty() ? kInitialSize : view->size();
    const QRect frame(size.width() / 2 - 25, size.height() / 2 - 25, 50, 50);
    m_activityIndicator = new ActivitySpinner(frame, view);
    m_activityIndicator->setObjectName(QStringLiteral("activityIndicator"));
    m_activityIndicator->hide();
}

void MainWindow::setStorageSettings(const StorageSettings &settings)
{
    // The presenter gets the settings first; it decides whether the clean-up box is shown.
    m_presenter->setStorageSettings(settings);
    // The https address takes part in the check: every package is checked again against it.
    const PreflightContext context = Preflight::contextFor(m_service.deployment(), settings);
    const PreflightContext &old = m_checker->context();
    // Earlier findings stay valid when the addresses were already known and the https domain is
    // the same. Otherwise the old results are dropped, the tracked checks are forgotten, and every
    // queued package is checked again under the new context.
    if (old.addressesKnown && old.httpsDomain == context.httpsDomain)
        return;
    m_checker->clear();
    m_checker->setContext(context);
    m_checking.clear();
    m_findings.clear();
    checkQueuedPackages();
}

void MainWindow::addPackages(const QStringList &paths)
{
    m_presenter->addPackages(paths);
}

void MainWindow::setSpinnerTurning(bool turning)
{
    // QPointer becomes null if the spinner is destroyed, and it is null until
    // configActivityIndicator runs.
    if (!m_activityIndicator)
        return;
    if (turning) {
        // Raised so it draws above the tables, which were created before it.
        m_activityIndicator->raise();
        m_activityIndicator->show();
        m_activityIndicator->startAnimation();
    } else {
        m_activityIndicator->hide();
        m_activityIndicator->stopAnimation();
    }
}

void MainWindow::reloadLocalTable()
{
    // The old views are hidden before setRowCount drops or replaces their rows.
    retireRowViews(m_localTableView);
    const QList<QueueEntry> &queue = m_run->queue();
    m_localTableView->setRowCount(int(queue.size()));
    for (int row = 0; row < queue.size(); ++row) {
        // The tag names the row for the presenter; the lambda captures the tag by value, so it
        // never touches the button, which the rebuild deletes.
        auto *view = new QueueRowView(RunPresenter::queueRowTag(row), queue.at(row).fileName);
        // Queued: the action rebuilds the rows, this button's among them.
        connect(
            view->removeButton(), &QPushButton::clicked, this,
            [this, tag = view->removeButton()->tag()] { m_presenter->removeRow(tag); },
            Qt::QueuedConnection);
        m_localTableView->setItem(row, 0, accessibleCell(queue.at(row).fileName));
        m_localTableView->setCellWidget(row, 0, view);
    }
    // First forgets the findings of packages that have left the queue and starts checks for new
    // ones, then shows the stored findings on the new row views.
    checkQueuedPackages();
    for (auto found = m_findings.cbegin(); found != m_findings.cend(); ++found)
        showFindings(found.key(), found.value());
    updateTabOrder();
    // A removed row took the focus with its button: it goes back to the add button.
    if (isActiveWindow() && !focusWidget())
        m_addButton->setFocus();
}

void MainWindow::reloadSuccessTable()
{
    retireRowViews(m_successTableView);
    const QList<PublishedRecord> &published = m_run->publishedList();
    m_successTableView->setRowCount(int(published.size()));
    for (int row = 0; row < published.size(); ++row) {
        const PublishedRecord &record = published.at(row);
        for (int column = 0; column < m_successTableView->columnCount(); ++column) {
            // The header's identifier chooses the view: the name column gets a PublishedNameView,
            // and any other column gets an address view with a copy button.
            const QString id =
                m_successTableView->horizontalHeaderItem(column)->data(Qt::UserRole).toString();
            if (id == kAppNameColumn) {
                m_successTableView->setItem(row, column, accessibleCell(record.appName));
                m_successTableView->setCellWidget(row, column,
                                                  new PublishedNameView(record.appName));
                continue;
            }
            m_successTableView->setItem(row, column, accessibleCell(record.appAddress));
            auto *view = new PublishedAddressView(RunPresenter::publishedRowTag(row),
                                                  record.appAddress, record.appName);
            connect(
                view->copyButton(), &QPushButton::clicked, this,
                [this, tag = view->copyButton()->tag()] { m_presenter->copyRow(tag); },
                Qt::QueuedConnection);
            m_successTableView->setCellWidget(row, column, view);
        }
    }
    updateTabOrder();
}

void MainWindow::checkQueuedPackages()
{
    // Collects the queued addresses; a package already checked or being checked is skipped, so the
    // same path queued twice is checked once.
    QSet<QString> queued;
    for (const QueueEntry &entry : m_run->queue()) {
        queued.insert(entry.fileAddress);
        if (m_findings.contains(entry.fileAddress) || m_checking.contains(entry.fileAddress))
            continue;
        m_checking.insert(entry.fileAddress);
        m_checker->check(entry);
    }
    // Only findings are dropped here; an address leaves m_checking when its result arrives in
    // packageChecked.
    m_findings.removeIf([&queued](const auto &found) { return !queued.contains(found.key()); });
}

void MainWindow::packageChecked(const PackageCheck &check)
{
    // A result can arrive after its package has left the queue; it is then dropped and not stored.
    const QString &address = check.entry.fileAddress;
    m_checking.remove(address);
    const bool queued =
        std::any_of(m_run->queue().cbegin(), m_run->queue().cend(),
                    [&address](const QueueEntry &entry) { return entry.fileAddress == address; });
    if (!queued)
        return;
    m_findings.insert(address, check.findings);
    showFindings(address, check.findings);
}

void MainWindow::showFindings(const QString &fileAddress, const QList<PreflightFinding> &findings)
{
    const QList<QueueEntry> &queue = m_run->queue();
    // Bounded by both the queue and the table's row count. Every row with that path gets the
    // findings, on its view and in the cell a screen reader reads.
    for (int row = 0; row < queue.size() && row < m_localTableView->rowCount(); ++row) {
        if (queue.at(row).fileAddress != fileAddress)
            continue;
        if (auto *view = qobject_cast<QueueRowView *>(m_localTableView->cellWidget(row, 0)))
            view->showFindings(findings);
        if (QTableWidgetItem *cell = m_localTableView->item(row, 0)) {
            cell->setData(Qt::AccessibleTextRole,
                          QueueRowView::accessibleText(queue.at(row).fileName, findings));
        }
    }
}

RowButton *MainWindow::queueRowButton(int row) const
{
    // Returns null when the row has no queue view, for example when the row does not exist.
    auto *view = qobject_cast<QueueRowView *>(m_localTableView->cellWidget(row, 0));
    return view ? view->removeButton() : nullptr;
}

RowButton *MainWindow::publishedRowButton(int row) const
{
    // Returns the copy button of the first address view found in the row, or null if none.
    for (int column = 0; column < m_successTableView->columnCount(); ++column) {
        if (auto *view =
                qobject_cast<PublishedAddressView *>(m_successTableView->cellWidget(row, column)))
            return view->copyButton();
    }
    return nullptr;
}
