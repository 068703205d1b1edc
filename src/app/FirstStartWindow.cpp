/*
 * Builds the dialog shown when deployment settings could not be loaded. The helpers turn the
 * load's failure and member fault into Chinese text, and label each search place by comparing its
 * path with the load's path and searched list. buildWindow puts the heading, the problem, the four
 * search places with their states, the commands that make the file and the buttons onto a page
 * inside a scroll area. It then sizes the dialog to fit that page on screen. readmeUrl picks the
 * first README that exists.
 */
#include "app/FirstStartWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using Failure = DeploymentLoad::Failure;
using MemberFault = DeploymentLoad::MemberFault;

// Only the name shown in messages; the real paths come from DeploymentSettings.
const QString kFileName = QStringLiteral("deployment.json");
// URL fragment that takes the opened README to its settings-files section.
const QString kReadmeSection = QStringLiteral("settings-files");

// Wording for a BadMember failure, with the member name quoted; a None fault, or any value the
// switch does not name, falls back to the generic text at the end.
QString memberProblem(const DeploymentLoad &load)
{
    const QString member = load.member;
    switch (load.memberFault) {
    case MemberFault::Missing:
        return QStringLiteral("缺少成员 “%1”。").arg(member);
    case MemberFault::Empty:
        return QStringLiteral("成员 “%1” 是空的。").arg(member);
    case MemberFault::NotText:
        return QStringLiteral("成员 “%1” 应是文本（用双引号括起）。").arg(member);
    case MemberFault::NotWebAddress:
        return QStringLiteral("成员 “%1” 不是 http 或 https 地址。").arg(member);
    case MemberFault::NotPublicKey:
        return QStringLiteral("成员 “%1” 不是 PEM 格式的 RSA 公钥（BEGIN PUBLIC KEY）。")
            .arg(member);
    case MemberFault::NotPrivateKey:
        return QStringLiteral("成员 “%1” 不是 PEM 格式的 RSA 私钥（BEGIN RSA PRIVATE KEY）。")
            .arg(member);
    case MemberFault::NotVersion:
        return QStringLiteral("成员 “%1” 不是版本号（如 “15.0”）。").arg(member);
    case MemberFault::None:
        break;
    }
    return QStringLiteral("成员 “%1” 有误。").arg(member);
}

// What is wrong with the file that was found (not for a missing file).
QString fileProblem(const DeploymentLoad &load)
{
    switch (load.failure) {
    case Failure::Unreadable:
        return QStringLiteral("无法读取这个文件（%1），请检查它的权限。").arg(load.detail);
    case Failure::NotJson:
        return QStringLiteral("内容不是有效的 JSON（%1）。").arg(load.detail);
    case Failure::NotObject:
        return QStringLiteral("内容不是一个 JSON 对象（应以 { 开始）。");
    case Failure::BadMember:
        return memberProblem(load);
    // NoFile and None have no wording of their own here, so they fall through to the load's own
    // error text.
    case Failure::NoFile:
    case Failure::None:
        break;
    }
    return load.error;
}

// One row of the search-order list: its caption, the path it names and a short state word.
struct Place
{
    QString caption;
    QString path; // empty: the place names no file
    QString state;
};

// The load's path is the file that was found and failed, unless the failure is NoFile. Other paths
// read 未找到 when listed in load.searched and 未查找 otherwise. For example, with a broken user file
// the user row reads 有误, and the system row reads 未查找 unless searched lists it.
QString stateOf(const QString &path, const DeploymentLoad &load)
{
    if (path == load.path && load.failure != Failure::NoFile)
        return QStringLiteral("有误");
    if (load.searched.contains(path))
        return QStringLiteral("未找到");
    return QStringLiteral("未查找");
}

// Four rows in search order: the --settings argument, the environment variable, the user file, the
// system file. The first two get a fixed word when not given instead of a lookup, so an empty path
// is never compared with the load.
QList<Place> searchPlaces(const DeploymentLoad &load, const QString &explicitPath)
{
    const QString variable = DeploymentSettings::environmentVariable();
    const QString fromEnvironment = qEnvironmentVariable(qPrintable(variable));
    QList<Place> places;
    places.append(
        {QStringLiteral("命令行参数 --settings FILE"), explicitPath,
         explicitPath.isEmpty() ? QStringLiteral("未指定") : stateOf(explicitPath, load)});
    places.append(
        {QStringLiteral("环境变量 %1").arg(variable), fromEnvironment,
         fromEnvironment.isEmpty() ? QStringLiteral("未设置") : stateOf(fromEnvironment, load)});
    const QString userFile = DeploymentSettings::userFile();
    places.append({QStringLiteral("本用户的文件"), userFile, stateOf(userFile, load)});
    const QString systemFile = DeploymentSettings::systemFile();
    places.append({QStringLiteral("本机所有用户的文件"), systemFile, stateOf(systemFile, load)});
    return places;
}

// Paths and commands: monospaced, to be copied.
QLabel *codeLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The fixed-width font takes the label's own point size, so code sits at the size of the
    // surrounding text.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(label->font().pointSizeF());
    label->setFont(mono);
    return label;
}

QLabel *textLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain format keeps paths and error details that contain < or & from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

FirstStartWindow::FirstStartWindow(const DeploymentLoad &load, const QString &explicitPath,
                                   QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("firstStartWindow"));
    setWindowTitle(QStringLiteral("Plumex 无法启动"));
    buildWindow(load, explicitPath);
}

FirstStartWindow::~FirstStartWindow() = default;

// Candidates are tried in order and the first existing regular file wins. The source README is
// offered only when the build defines both folders and the program runs from the build folder or
// below it. The appended slash keeps a sibling folder such as build2 from matching build.
QUrl FirstStartWindow::readmeUrl()
{
    QStringList candidates;
    const QString programFolder = QCoreApplication::applicationDirPath();
#if defined(PLUMEX_BUILD_SOURCE_DIR) && defined(PLUMEX_BUILD_BINARY_DIR)
    const QString buildFolder = QStringLiteral(PLUMEX_BUILD_BINARY_DIR);
    if (programFolder == buildFolder || programFolder.startsWith(buildFolder + u'/'))
        candidates.append(QStringLiteral(PLUMEX_BUILD_SOURCE_DIR "/README.md"));
#endif
    candidates.append(
        QDir::cleanPath(programFolder + QStringLiteral("/../share/doc/plumex/README.md")));
    candidates.append(QStringLiteral("/usr/share/doc/plumex/README.md"));
    for (const QString &candidate : std::as_const(candidates)) {
        if (QFileInfo(candidate).isFile()) {
            QUrl url = QUrl::fromLocalFile(candidate);
            url.setFragment(kReadmeSection);
            return url;
        }
    }
    // An empty URL makes buildWindow disable the README button.
    return {};
}

void FirstStartWindow::buildWindow(const DeploymentLoad &load, const QString &explicitPath)
{
    // With NoFile there is no file to name, so the heading changes and the problem text is only
    // the purpose sentence.
    const bool missing = load.failure == Failure::NoFile;
    // The text is a page that scrolls when the screen is too small for it (a small screen, a
    // large scale, a long home folder); the buttons stay below it.
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("firstStartPage"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 0);
    layout->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(16);
    auto *icon = new QLabel(this);
    // The pixmap is asked for at the widget's device pixel ratio so the 56-pixel icon stays sharp
    // on high-density screens.
    icon->setPixmap(QApplication::windowIcon().pixmap(QSize(56, 56), devicePixelRatioF()));
    icon->setFixedSize(56, 56);
    icon->setAlignment(Qt::AlignTop);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto *intro = new QVBoxLayout;
    intro->setSpacing(6);
    m_heading = new QLabel(
        missing ? QStringLiteral("找不到部署设置文件") : QStringLiteral("部署设置文件有误"), this);
    m_heading->setObjectName(QStringLiteral("firstStartHeading"));
    QFont big = m_heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_heading->setFont(big);
    intro->addWidget(m_heading);
    const QString purpose =
        QStringLiteral("Plumex 从部署设置文件 %1 读取 Plumex 服务的地址和密钥，没有它无法启动。")
            .arg(kFileName);
    m_problem = textLabel(
        missing
            ? purpose
            : QStringLiteral("%1\n文件 %2 无法使用：%3").arg(purpose, load.path, fileProblem(load)),
        this);
    m_problem->setObjectName(QStringLiteral("firstStartProblem"));
    intro->addWidget(m_problem);
    header->addLayout(intro, 1);
    layout->addLayout(header);

    auto *orderCaption = new QLabel(QStringLiteral("按以下顺序查找，找到的第一个文件生效："), this);
    QFont bold = orderCaption->font();
    bold.setBold(true);
    orderCaption->setFont(bold);
    layout->addSpacing(4);
    layout->addWidget(orderCaption);
    auto *placeList = new QVBoxLayout;
    placeList->setContentsMargins(12, 0, 0, 0);
    placeList->setSpacing(6);
    const QList<Place> places = searchPlaces(load, explicitPath);
    // Row object names count from 1 (searchPlace1 to searchPlace4), the same numbers shown in the
    // captions.
    for (qsizetype i = 0; i < places.size(); ++i) {
        const Place &place = places.at(i);
        auto *row = new QWidget(this);
        row->setObjectName(QStringLiteral("searchPlace%1").arg(i + 1));
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(1);
        auto *caption = new QLabel(
            QStringLiteral("%1. %2 · %3").arg(i + 1).arg(place.caption, place.state), row);
        caption->setTextFormat(Qt::PlainText);
        rowLayout->addWidget(caption);
        // A row with no path shows only its caption; its accessible name leaves the path out too.
        if (!place.path.isEmpty()) {
            QLabel *path = codeLabel(place.path, row);
            path->setContentsMargins(18, 0, 0, 0);
            rowLayout->addWidget(path);
        }
        // The whole row as one sentence, so a screen reader gives caption, path and state
        // together.
        row->setAccessibleName(
            place.path.isEmpty()
                ? QStringLiteral("%1. %2：%3").arg(i + 1).arg(place.caption, place.state)
                : QStringLiteral("%1. %2：%3（%4）")
                      .arg(i + 1)
                      .arg(place.caption, place.path, place.state));
        placeList->addWidget(row);
        m_places.append(row);
    }
    layout->addLayout(placeList);
    layout->addWidget(
        textLabel(QStringLiteral("用 --settings 或 %1 指定了文件时，只读取那一个文件。")
                      .arg(DeploymentSettings::environmentVariable()),
                  this));

    auto *remedyCaption = new QLabel(QStringLiteral("怎样得到这个文件："), this);
    remedyCaption->setFont(bold);
    layout->addSpacing(4);
    layout->addWidget(remedyCaption);
    m_remedy = new QWidget(this);
    m_remedy->setObjectName(QStringLiteral("firstStartRemedy"));
    m_remedy->setAccessibleName(remedyCaption->text());
    auto *remedy = new QVBoxLayout(m_remedy);
    remedy->setContentsMargins(12, 0, 0, 0);
    remedy->setSpacing(4);
    remedy->addWidget(textLabel(
        QStringLiteral("在本机试用：在 Plumex 的源代码目录运行下面第一行，它构建 Plumex、启动"
                       "本地服务，并用生成的 %1 打开 Plumex；或者运行后三行，先启动本地服务，"
                       "再让 plumex 使用它生成的文件（%2）。")
            .arg(kFileName, DeploymentSettings::environmentVariable()),
        m_remedy));
    QLabel *commands = codeLabel(QStringLiteral("./run\n"
                                                "scripts/local-stack start\n"
                                                "eval \"$(scripts/local-stack env)\"\n"
                                                "plumex"),
                                 m_remedy);
    commands->setContentsMargins(18, 0, 0, 0);
    remedy->addWidget(commands);
    // Places 3 and 4 are the user file and the system file, in the order searchPlaces builds them.
    remedy->addWidget(textLabel(
        QStringLiteral("团队部署：向管理员索取 %1，放到上面第 3 或第 4 个位置，或用 --settings "
                       "指定。")
            .arg(kFileName),
        m_remedy));
    layout->addWidget(m_remedy);
    layout->addSpacing(6);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 20);
    outer->setSpacing(10);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("firstStartScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    auto *buttons = new QDialogButtonBox(this);
    buttons->setContentsMargins(28, 0, 28, 0);
    m_readmeButton =
        buttons->addButton(QStringLiteral("查看设置说明"), QDialogButtonBox::ActionRole);
    m_readmeButton->setObjectName(QStringLiteral("readmeButton"));
    m_closeButton = buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::RejectRole);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    const QUrl readme = readmeUrl();
    if (readme.isEmpty()) {
        m_readmeButton->setEnabled(false);
        m_readmeButton->setToolTip(QStringLiteral("找不到 README.md"));
    } else {
        m_readmeButton->setToolTip(readme.toLocalFile());
        m_readmeButton->setAccessibleDescription(
            QStringLiteral("打开 %1 中关于设置文件的一节").arg(readme.toLocalFile()));
    }
    // With no README the button is disabled, so this never opens an empty URL.
    connect(m_readmeButton, &QPushButton::clicked, this,
            [readme] { QDesktopServices::openUrl(readme); });
    // Only the reject role is wired, so Close and Escape end the dialog with reject while the
    // README button leaves it open.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);

    // Enter opens the README, Escape closes the window.
    QPushButton *main = readme.isEmpty() ? m_closeButton : m_readmeButton;
    // Without a README the close button takes Enter, since the README button is disabled.
    main->setDefault(true);
    main->setFocus();
    setAccessibleName(windowTitle());
    setMinimumWidth(560);

    // The whole page when the screen has room for it, else as much as fits.
    const int width = std::max(minimumWidth(), page->sizeHint().width());
    // heightForWidth gives the height the wrapped labels need at that width, which the unwrapped
    // size hint does not.
    const int pageHeight =
        page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
    // The page already holds the top margin; the button box, the spacing above it and the bottom
    // margin are added. For example, a 700-pixel page with spacing 10, buttons 30 and margin 20
    // asks for 760.
    QSize wanted(width, pageHeight + outer->spacing() + buttons->sizeHint().height() +
                            outer->contentsMargins().bottom());
    if (const QScreen *shownOn = screen())
        wanted = wanted.boundedTo(shownOn->availableGeometry().size() * 0.9);
    resize(wanted);
}
