/*
 * Builds the welcome window's widgets and wires its buttons to service calls. Each non-spontaneous
 * show runs checkUpdate, which fills the contact text, stores the reply in m_softModel and may
 * offer an upgrade. Confirming that upgrade calls downloadNewSoft, which reads the stored reply.
 * The configuration button fetches the stored config and opens at most one ConfigWindow, tracked
 * by a guarded pointer. Every service reply holds a QPointer to the window, so a reply that
 * arrives after the window is destroyed does nothing.
 */
#include "app/WelcomeWindow.h"

#include "app/BusyOverlay.h"
#include "app/ConfigWindow.h"
#include "app/DefaultButton.h"
#include "app/HudAlert.h"
#include "app/ModalAlert.h"
#include "service/MachineId.h"
#include "service/ServiceClient.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcWelcome, "plumex.app.welcome")

WelcomeWindow::WelcomeWindow(ServiceClient &service, QWidget *parent)
    : QMainWindow(parent)
    , m_service(service)
{
    setObjectName(QStringLiteral("regWindow"));
    setWindowTitle(QStringLiteral("Plumex"));
    buildWindow();
}

WelcomeWindow::~WelcomeWindow() = default;

ConfigWindow *WelcomeWindow::configWindow() const
{
    return m_configWindow;
}

void WelcomeWindow::buildWindow()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("enterView"));
    setCentralWidget(view);
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(28, 24, 28, 22);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    auto *icon = new QLabel(view);
    // The icon is read from the Qt resources and rendered at 64 by 64, matching the label's fixed
    // size.
    icon->setPixmap(QIcon(QStringLiteral(":/app/plumex.svg")).pixmap(QSize(64, 64)));
    icon->setFixedSize(64, 64);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto *name = new QLabel(QStringLiteral("Plumex"), view);
    QFont big = name->font();
    // The name is drawn at 1.8 times the default size, so 10 pt becomes 18 pt.
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    name->setFont(big);
    auto *tagline =
        new QLabel(QStringLiteral("测试包一键发布：上传 .ipa / .apk，生成安装页与二维码"), view);
    // Disabled so the style draws it greyed, as secondary text.
    tagline->setEnabled(false);
    titles->addStretch();
    titles->addWidget(name);
    titles->addWidget(tagline);
    titles->addStretch();
    header->addWidget(icon);
    header->addLayout(titles, 1);
    layout->addLayout(header);
    layout->addSpacing(6);

    auto *machineCaption = new QLabel(QStringLiteral("本机标识（配置按此标识保存在服务端）"), view);
    layout->addWidget(machineCaption);
    m_machineText = new QLineEdit(view);
    m_machineText->setAccessibleName(QStringLiteral("本机标识"));
    // The buddy ties the caption to the field for keyboard focus.
    machineCaption->setBuddy(m_machineText);
    m_machineText->setObjectName(QStringLiteral("machineText"));
    // Read-only, so the identifier can be selected and copied but not edited.
    m_machineText->setReadOnly(true);
    QFont mono = m_machineText->font();
    // The monospace families are tried in order, with the style hint as a last fallback.
    mono.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Monospace")});
    mono.setStyleHint(QFont::Monospace);
    m_machineText->setFont(mono);
    layout->addWidget(m_machineText);

    m_contactMessage = new QLabel(view);
    m_contactMessage->setObjectName(QStringLiteral("contactMessage"));
    // Plain text, so the service's contact text is never interpreted as rich text.
    m_contactMessage->setTextFormat(Qt::PlainText);
    m_contactMessage->setWordWrap(true);
    m_contactMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Keeps room for two lines even while the text is still empty.
    m_contactMessage->setMinimumHeight(m_contactMessage->fontMetrics().height() * 2);
    m_contactMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(m_contactMessage, 1);

    auto *buttons = new QHBoxLayout;
    m_configButton = new QPushButton(QStringLiteral("配置"), view);
    m_configButton->setObjectName(QStringLiteral("configButton"));
    m_helpButton = new QPushButton(QStringLiteral("帮助"), view);
    m_helpButton->setObjectName(QStringLiteral("helpButton"));
    m_startButton = new QPushButton(QStringLiteral("开始使用"), view);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_startButton->setMinimumWidth(110);
    // A screen reader reads the label as its text (Qt's labels have no text interface, and a
    // fixed name would hide the service's contact text); the description says what it is.
    m_contactMessage->setAccessibleDescription(QStringLiteral("联系信息"));
    buttons->addWidget(m_configButton);
    buttons->addWidget(m_helpButton);
    buttons->addStretch();
    buttons->addWidget(m_startButton);
    layout->addLayout(buttons);

    // Reading order is the tab order; a focused button takes Enter, anything else gives it to
    // "开始使用", which holds the focus when the window first shows.
    setTabOrder(m_machineText, m_configButton);
    setTabOrder(m_configButton, m_helpButton);
    setTabOrder(m_helpButton, m_startButton);
    for (QPushButton *button : {m_configButton, m_helpButton, m_startButton})
        button->setAutoDefault(true);
    installDefaultButton(this, m_startButton);
    m_startButton->setFocus();

    connect(m_startButton, &QPushButton::clicked, this, &WelcomeWindow::startbtnAction);
    connect(m_configButton, &QPushButton::clicked, this, &WelcomeWindow::configBtnAction);
    connect(m_helpButton, &QPushButton::clicked, this, &WelcomeWindow::plumexHelpAction);
    resize(520, 330);
    setMinimumSize(460, 300);
}

void WelcomeWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Each time the window is about to appear anew (a restore from the taskbar is not that).
    if (!event->spontaneous())
        checkUpdate();
}

void WelcomeWindow::startbtnAction()
{
    // Does nothing until the shell has set a confirm action.
    if (m_conformAction)
        m_conformAction();
}

void WelcomeWindow::checkUpdate()
{
    // The window may be destroyed before the reply comes; the QPointer is null then and the reply
    // is ignored.
    QPointer<WelcomeWindow> self(this);
    m_service.checkUpdate([self](const ServiceOutcome<SoftModel> &outcome) {
        if (!self)
            return;
        if (!outcome.success) {
            // A failed check shows the service's message and leaves the contact text and
            // m_softModel as they were.
            HudAlert::alertWithWindow(self, HudAlert::Error, outcome.message);
            return;
        }
        // An absent record reads as a record with every field empty.
        const SoftModel soft = outcome.record.value_or(SoftModel{});
        self->m_contactMessage->setText(soft.contactMessage);
        // Stored before the status test, so softModel holds every successful reply, whether or not
        // it offers an update.
        self->m_softModel = soft;
        // Only status "0" offers the upgrade; any other value ends the check here.
        if (soft.status != QLatin1String("0"))
            return;
        ModalAlert::ask(self, QStringLiteral("发现新版本:%1").arg(soft.softNewVersion),
                        soft.softNewVersionMsg, QStringLiteral("升级新版本"),
                        [self] {
                            // Checked again because the question can be answered after the window
                            // has gone.
                            if (self)
                                self->downloadNewSoft();
                        },
                        QStringLiteral("取消"), {});
    });
}

void WelcomeWindow::downloadNewSoft()
{
    // There is nothing to open before a successful update check.
    if (!m_softModel)
        return;
    // StrictMode makes malformed text an error instead of fixing it up.
    const QUrl address(m_softModel->softNewVersionUrl, QUrl::StrictMode);
    // Only a web address is handed to the desktop; anything else the service sends is dropped.
    if (address.scheme() != QLatin1String("http") && address.scheme() != QLatin1String("https")) {
        qCWarning(lcWelcome) << "download address is not a web address";
        return;
    }
    QDesktopServices::openUrl(address);
}

void WelcomeWindow::plumexHelpAction()
{
    // The help address comes from the deployment settings, not from a service reply.
    QDesktopServices::openUrl(QUrl(m_service.deployment().helpPageUrl));
}

void WelcomeWindow::configBtnAction()
{
    QWidget *view = centralWidget();
    // The overlay covers the central widget while the config is fetched.
    BusyOverlay::show(view);
    QPointer<WelcomeWindow> self(this);
    // Guarded on its own so that BusyOverlay::hide gets null, not a dangling pointer, once the
    // view is destroyed.
    QPointer<QWidget> hudView(view);
    m_service.getConfig(
        machineIdentifier(), [self, hudView](const ServiceOutcome<StatusModel> &outcome) {
            // Hidden first, on every outcome, so a failure or a closed window never leaves the
            // overlay up.
            BusyOverlay::hide(hudView);
            if (!self)
                return;
            if (!outcome.success) {
                HudAlert::alertWithWindow(self, HudAlert::Error, outcome.message);
                return;
            }
            // m_configWindow is a QPointer, so it is null again once an earlier config window has
            // been destroyed, and a new one opens.
            if (self->m_configWindow) {
                // A second press while the first fetch was on its way: one window is enough.
                self->m_configWindow->raise();
                return;
            }
            auto *config =
                new ConfigWindow(self->m_service, outcome.record.value_or(StatusModel{}), self);
            self->m_configWindow = config;
            config->present();
        });
}
