#pragma once

#include "service/DeploymentSettings.h"

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

// Shown instead of the welcome window when Plumex cannot start for want of deployment settings:
// which file is missing (or what is wrong with the one found), every place it is looked for in
// order with the real paths, how the local stack makes one, and a button that opens the
// settings section of the README. The program ends when the user closes it (Escape or "关闭").
class FirstStartWindow : public QDialog
{
    Q_OBJECT

public:
    // load: the failed load; explicitPath: the --settings file, empty when none was given.
    FirstStartWindow(const DeploymentLoad &load, const QString &explicitPath,
                     QWidget *parent = nullptr);
    ~FirstStartWindow() override;

    // The README's section on settings files: the README of the source tree when the program
    // runs from its build folder, else the installed one (<prefix>/share/doc/plumex/README.md,
    // then /usr/share/doc/plumex/README.md). Empty when none is there.
    static QUrl readmeUrl();

    QLabel *headingLabel() const { return m_heading; }
    QLabel *problemLabel() const { return m_problem; }
    // One row per place of the search order, in order: what it is, the path, whether it was
    // found. Each row's accessible name says all three in one sentence.
    QList<QWidget *> placeRows() const { return m_places; }
    // How to make the file: the local stack's commands, the team's way.
    QWidget *remedy() const { return m_remedy; }
    QPushButton *readmeButton() const { return m_readmeButton; }
    QPushButton *closeButton() const { return m_closeButton; }

private:
    void buildWindow(const DeploymentLoad &load, const QString &explicitPath);

    QLabel *m_heading = nullptr;
    QLabel *m_problem = nullptr;
    QList<QWidget *> m_places;
    QWidget *m_remedy = nullptr;
    QPushButton *m_readmeButton = nullptr;
    QPushButton *m_closeButton = nullptr;
};
