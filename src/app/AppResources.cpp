#include "app/AppResources.h"

#include "app/TextFieldShortcuts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>

// Outside any namespace: the resource initialiser has a global name.
static void initPlumexAppResources()
{
    Q_INIT_RESOURCE(plumex_app);
}

void loadAppResources()
{
    initPlumexAppResources();
}

void configureApplication(QApplication &app)
{
    loadAppResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/plumex.svg")));

    // Chinese texts in a Simplified Chinese face: left to the system's fallback, a Japanese
    // variant may be chosen and draw some characters in their Japanese forms.
    const QString chinese = QStringLiteral("Noto Sans CJK SC");
    if (QFontDatabase::hasFamily(chinese)) {
        QFont font = QApplication::font();
        QStringList families = font.families();
        if (families.isEmpty())
            families.append(font.family());
        if (!families.contains(chinese))
            families.append(chinese);
        font.setFamilies(families);
        QApplication::setFont(font);
    }

    app.installEventFilter(new TextFieldShortcuts(&app));
}
