#pragma once

#include "workflow/Preflight.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>

#include <memory>

class ActivitySpinner;
class PackageDropArea;
class PackageChecker;
struct PackageCheck;
class ProgressBar;
class PublishRun;
class RunChoices;
class RunPresenter;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class RowButton;
class ServiceClient;
struct StorageSettings;

// The main window: the drop target with the queue and its add button, the region and template
// pop-ups, the clean-up box, the start button, the status and progress of the publish run, and
// the published list. Enter starts the upload when the queue has packages.
// It binds these widgets to the publishing engine (PublishRun, with RunChoices for what the next
// run takes) through the presenter (RunPresenter), and holds no logic of its own.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(ServiceClient &service, QWidget *parent = nullptr);
    ~MainWindow() override;

    PublishRun *run() const { return m_run; }
    RunChoices &choices() const { return *m_choices; }
    RunPresenter *presenter() const { return m_presenter; }

    // The storage settings fetched at start: shows or hides the clean-up box.
    void setStorageSettings(const StorageSettings &settings);
    // Takes packages by path through the drop target's intake, with a drop's alerts, kinds and
    // order: the add button's file dialog, files on the command line, a second launch's files.
    void addPackages(const QStringList &paths);
    // "添加安装包…" and Ctrl+O: the platform's file dialog for .ipa and .apk files, several at
    // once; the chosen files go through addPackages.
    void choosePackages();

    // The controls (for the application shell and the tests).
    PackageDropArea *dropArea() const { return m_dropArea; }
    QPushButton *addButton() const { return m_addButton; }
    QTableWidget *localTableView() const { return m_localTableView; }
    QTableWidget *successTableView() const { return m_successTableView; }
    QPushButton *startButton() const { return m_startButton; }
    QPushButton *copyAllButton() const { return m_copyAllButton; }
    QCheckBox *deleteCheck() const { return m_deleteCheck; }
    // "读取安卓应用信息": publish Android packages with their own label, version and icon.
    QCheckBox *androidDetailsCheck() const { return m_androidDetailsCheck; }
    ProgressBar *uploadProgressIndicator() const { return m_uploadProgressIndicator; }
    QLabel *uploadAppName() const { return m_uploadAppName; }
    QLabel *uploadPercent() const { return m_uploadPercent; }
    QComboBox *hostSelectButton() const { return m_hostSelectButton; }
    QComboBox *htmlSelectButton() const { return m_htmlSelectButton; }
    ActivitySpinner *activityIndicator() const;
    // The remove button of a queue row, the copy button of a published row.
    RowButton *queueRowButton(int row) const;
    RowButton *publishedRowButton(int row) const;
    // The pre-flight checks of the queued packages (each package is checked once it is queued).
    PackageChecker *packageChecker() const { return m_checker; }

private:
    void buildWindow();
    void bindRun();
    void fillChoices();
    void configActivityIndicator();
    void reloadLocalTable();
    void reloadSuccessTable();
    void setSpinnerTurning(bool turning);
    // Tab follows reading order, the rows' buttons included.
    void updateTabOrder();
    // Asks for the check of every queued package not yet checked or being checked; forgets the
    // checks of packages that left the queue (a package added again is checked again).
    void checkQueuedPackages();
    void packageChecked(const PackageCheck &check);
    // The findings of the rows showing that package.
    void showFindings(const QString &fileAddress, const QList<PreflightFinding> &findings);

    ServiceClient &m_service;
    std::unique_ptr<RunChoices> m_choices;
    PublishRun *m_run;
    RunPresenter *m_presenter;
    PackageChecker *m_checker;
    // By the package's path as queued: its findings, and the packages being checked.
    QHash<QString, QList<PreflightFinding>> m_findings;
    QSet<QString> m_checking;
    PackageDropArea *m_dropArea = nullptr;
    QPushButton *m_addButton = nullptr;
    // Where the file dialog opens: the folder of the last files chosen in it.
    QString m_packageFolder;
    QTableWidget *m_localTableView = nullptr;
    QTableWidget *m_successTableView = nullptr;
    QPushButton *m_startButton = nullptr;
    QPushButton *m_copyAllButton = nullptr;
    QCheckBox *m_deleteCheck = nullptr;
    QCheckBox *m_androidDetailsCheck = nullptr;
    ProgressBar *m_uploadProgressIndicator = nullptr;
    QLabel *m_uploadAppName = nullptr;
    QLabel *m_uploadPercent = nullptr;
    QComboBox *m_hostSelectButton = nullptr;
    QComboBox *m_htmlSelectButton = nullptr;
    QPointer<ActivitySpinner> m_activityIndicator;
};
