/*
 * Adds a running ActivitySpinner centred in a view, and later removes every spinner that is a
 * direct child of that view.
 */
#include "app/BusyOverlay.h"

#include "app/ActivitySpinner.h"

#include <QWidget>

void BusyOverlay::show(QWidget *view)
{
    if (!view)
        return;
    constexpr int kSide = 50;
    // A 50 px square centred in the view: in a 400×300 view it sits at (175, 125).
    const QRect frame(view->width() / 2 - kSide / 2, view->height() / 2 - kSide / 2, kSide, kSide);
    auto *spinner = new ActivitySpinner(frame, view);
    spinner->raise();
    spinner->show();
    spinner->startAnimation();
}

void BusyOverlay::hide(QWidget *view)
{
    if (!view)
        return;
    const QList<ActivitySpinner *> spinners =
        view->findChildren<ActivitySpinner *>(Qt::FindDirectChildrenOnly);
    for (ActivitySpinner *spinner : spinners) {
        spinner->hide();
        spinner->stopAnimation();
        // Unparented at once, so it leaves the view before deleteLater runs.
        spinner->setParent(nullptr);
        spinner->deleteLater();
    }
}
