#pragma once

#include "service/ReplyRecords.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>

class ConfigWindow;
class QLabel;
class ServiceClient;
class QLineEdit;
class QPushButton;

// The welcome window: this machine's identifier, the contact text the service sends, the
// update check each time the window appears, the way to the storage configuration and to the
// help page, and the start button that runs the confirm action the application shell installs.
// It talks to the service through the shell's client, which must outlive it.
class WelcomeWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit WelcomeWindow(ServiceClient &service, QWidget *parent = nullptr);
    ~WelcomeWindow() override;

    // What the start button does; nothing while empty.
    void setConformAction(std::function<void()> action) { m_conformAction = std::move(action); }

    void startbtnAction();
    // Reads the stored settings, then opens the configuration window over this one.
    void configBtnAction();
    void plumexHelpAction();
    void checkUpdate();
    void downloadNewSoft();

    QLineEdit *machineText() const { return m_machineText; }
    QLabel *contactMessage() const { return m_contactMessage; }
    QPushButton *startButton() const { return m_startButton; }
    QPushButton *configButton() const { return m_configButton; }
    QPushButton *helpButton() const { return m_helpButton; }
    // The reply of the last successful update check.
    const std::optional<SoftModel> &softModel() const { return m_softModel; }
    // The configuration window now open, if any.
    ConfigWindow *configWindow() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();

    ServiceClient &m_service;
    std::function<void()> m_conformAction;
    std::optional<SoftModel> m_softModel;
    QLineEdit *m_machineText = nullptr;
    QLabel *m_contactMessage = nullptr;
    QPushButton *m_startButton = nullptr;
    QPushButton *m_configButton = nullptr;
    QPushButton *m_helpButton = nullptr;
    QPointer<ConfigWindow> m_configWindow;
};
