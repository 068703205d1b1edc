/*
 * Presents a window-modal dialog that edits the storage keys, bucket and domains kept for this
 * machine. The constructor builds the form once. Each show made by code refills it from
 * m_statusModel, and Save sends every field to the service's saveConfig, with a busy spinner over
 * the dialog until the answer comes. The dialog deletes itself on close, so the asynchronous
 * answer reaches it only through a QPointer.
 */
#include "app/ConfigWindow.h"

#include "app/BusyOverlay.h"
#include "app/HudAlert.h"
#include "app/ModalAlert.h"
#include "service/MachineId.h"
#include "service/ServiceClient.h"

#include <QAction>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

ConfigWindow::ConfigWindow(ServiceClient &service, const StatusModel &statusModel, QWidget *parent)
    : QDialog(parent)
    , m_service(service)
    , m_statusModel(statusModel)
{
    setObjectName(QStringLiteral("plumexconfigvc"));
    // Every close, by Cancel or after a successful save, destroys the dialog, so no caller may
    // hold it by a plain pointer past that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("存储配置"));
    buildWindow();
}

void ConfigWindow::buildWindow()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 18);
    layout->setSpacing(14);
    auto *intro =
        new QLabel(QStringLiteral("七牛云存储的密钥与空间，按本机标识保存在服务端。"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(10);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Each field carries the given object name and at least 380 px of width.
    const auto field = [this](const char *name) {
        auto *edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setMinimumWidth(380);
        return edit;
    };
    m_machineTextField = field("machineTextField");
    m_qiniuAKTextField = field("qiniuAKTextField");
    m_qiniuSKTextField = field("qiniuSKTextField");
    m_qiniuBKNameTextField = field("qiniuBKNameTextField");
    m_displayDomainTextField = field("displayDomainTextField");
    m_httpsDomainTextField = field("httpsDomainTextField");

    m_qiniuSKTextField->setEchoMode(QLineEdit::Password);
    m_revealSecret = m_qiniuSKTextField->addAction(QIcon(QStringLiteral(":/app/eye.svg")),
                                                   QLineEdit::TrailingPosition);
    m_revealSecret->setObjectName(QStringLiteral("revealSecret"));
    m_revealSecret->setCheckable(true);
    // The toggle is drawn as an eye; its text is what screen readers read.
    m_revealSecret->setShortcut(QKeySequence(Qt::ALT | Qt::Key_S));
    connect(m_revealSecret, &QAction::toggled, this, &ConfigWindow::setSecretShown);
    // Called once here because toggled fires only on a change, and without it the unchecked action
    // would have no text or tooltip.
    setSecretShown(false);

    form->addRow(QStringLiteral("本机标识"), m_machineTextField);
    form->addRow(QStringLiteral("AccessKey"), m_qiniuAKTextField);
    form->addRow(QStringLiteral("SecretKey"), m_qiniuSKTextField);
    form->addRow(QStringLiteral("空间名称"), m_qiniuBKNameTextField);
    form->addRow(QStringLiteral("HTTP 域名"), m_displayDomainTextField);
    form->addRow(QStringLiteral("HTTPS 域名"), m_httpsDomainTextField);
    layout->addLayout(form);

    auto *buttons = new QHBoxLayout;
    m_rightBtn = new QPushButton(QStringLiteral("取消"), this);
    m_rightBtn->setObjectName(QStringLiteral("rightBtn"));
    m_rightBtn->setAutoDefault(false);
    m_leftBtn = new QPushButton(QStringLiteral("保存"), this);
    m_leftBtn->setObjectName(QStringLiteral("leftBtn"));
    // Save is the default button, so Enter in a field saves; Cancel has autoDefault off, so
    // focusing it never takes Enter over.
    m_leftBtn->setDefault(true);
    m_leftBtn->setMinimumWidth(96);
    m_rightBtn->setMinimumWidth(96);
    buttons->addStretch();
    // m_rightBtn (取消) is added before m_leftBtn (保存), so Save sits at the far right after the
    // stretch.
    buttons->addWidget(m_rightBtn);
    buttons->addWidget(m_leftBtn);
    layout->addLayout(buttons);

    connect(m_leftBtn, &QPushButton::clicked, this, &ConfigWindow::leftBtnAction);
    connect(m_rightBtn, &QPushButton::clicked, this, &ConfigWindow::rightBtnAction);
}

void ConfigWindow::present()
{
    // Window-modal: only the parent window is blocked, and show returns at once instead of running
    // a nested loop.
    setWindowModality(Qt::WindowModal);
    show();
    raise();
    activateWindow();
}

void ConfigWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system, such as a restore from minimised; refilling
    // only on shows made by code keeps unsaved edits across those.
    if (!event->spontaneous())
        viewWillAppear();
}

void ConfigWindow::viewWillAppear()
{
    m_qiniuAKTextField->setPlaceholderText(
        QStringLiteral("例如：Q7rTzp2WkLmN4vXb8YcJd5HsGe3AuFq1"));
    m_qiniuSKTextField->setPlaceholderText(
        QStringLiteral("例如：hB6nRw9TqZx2LkVp4MjYc7DsEa5UgNf3"));
    m_qiniuBKNameTextField->setPlaceholderText(QStringLiteral("例如：plumex"));
    m_displayDomainTextField->setPlaceholderText(QStringLiteral("例如：http://dl.example.com/"));
    m_httpsDomainTextField->setPlaceholderText(QStringLiteral("例如：https://dl.example.com/"));

    // Always reset to this machine's identifier and not editable, yet it is still sent with the
    // save as machineText.
    m_machineTextField->setReadOnly(true);
    m_machineTextField->setText(machineIdentifier());

    // Overwrites whatever the fields held, so any typing from before this show is discarded.
    const ConfigModel &config = m_statusModel.config;
    m_qiniuAKTextField->setText(config.qiniu_access_key);
    m_qiniuSKTextField->setText(config.qiniu_secret_key);
    m_qiniuBKNameTextField->setText(config.qiniu_bucket_name);
    m_displayDomainTextField->setText(config.qiniu_base_url);
    m_httpsDomainTextField->setText(config.qiniu_https_url);
    m_qiniuAKTextField->setFocus();
}

void ConfigWindow::setSecretShown(bool shown)
{
    m_qiniuSKTextField->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    m_revealSecret->setIcon(
        QIcon(shown ? QStringLiteral(":/app/eye-off.svg") : QStringLiteral(":/app/eye.svg")));
    const QString name = shown ? QStringLiteral("隐藏密钥") : QStringLiteral("显示密钥");
    m_revealSecret->setText(name);
    m_revealSecret->setToolTip(name + QStringLiteral("（Alt+S）"));
}

// Texts are taken as typed, with no trimming or checks; empty fields are sent as empty strings.
QVariantMap ConfigWindow::saveParameters() const
{
    return {{QStringLiteral("machineText"), m_machineTextField->text()},
            {QStringLiteral("qiniu_access_key"), m_qiniuAKTextField->text()},
            {QStringLiteral("qiniu_secret_key"), m_qiniuSKTextField->text()},
            {QStringLiteral("qiniu_bucket_name"), m_qiniuBKNameTextField->text()},
            {QStringLiteral("qiniu_base_url"), m_displayDomainTextField->text()},
            {QStringLiteral("qiniu_https_url"), m_httpsDomainTextField->text()}};
}

void ConfigWindow::leftBtnAction()
{
    const QVariantMap parameters = saveParameters();
    // Each press adds another spinner; the single hide in the answer removes them all.
    BusyOverlay::show(this);
    QPointer<ConfigWindow> self(this);
    m_service.saveConfig(parameters, [self](const ServiceOutcome<StatusModel> &outcome) {
        // The dialog may have been closed, and so deleted, before the service answers.
        if (!self)
            return;
        BusyOverlay::hide(self);
        // On failure the dialog stays open with the typed values, so the save can be tried again.
        if (!outcome.success) {
            HudAlert::alertWithWindow(self, HudAlert::Error, outcome.message);
            return;
        }
        // Without a record the information alert shows an empty message.
        ModalAlert::show(self, QMessageBox::Information, QStringLiteral("提示"),
                         outcome.record ? outcome.record->message : QString(),
                         QStringLiteral("好的"));
        // Tested again so that close is never called on a dialog that no longer exists.
        if (self)
            self->close();
    });
}

void ConfigWindow::rightBtnAction()
{
    // Closes without saving; the typed values are lost with the dialog.
    close();
}
