#pragma once

#include "service/ReplyRecords.h"

#include <QDialog>
#include <QVariantMap>

class QAction;
class QLineEdit;
class QPushButton;
class ServiceClient;

// The storage configuration window: shows what the service keeps for this machine and sends the
// edited values back. Modal over the welcome window; made anew each time it opens and deleted
// when it closes. The secret key is shown masked until the user asks to see it. It saves through
// the shell's service client, which must outlive it.
class ConfigWindow : public QDialog
{
    Q_OBJECT

public:
    ConfigWindow(ServiceClient &service, const StatusModel &statusModel, QWidget *parent = nullptr);

    // Shows the window, modal over its parent window, without waiting.
    void present();

    // Sends the six values as typed; on success "提示" with the service's message, then closes.
    void leftBtnAction();
    // Closes without saving.
    void rightBtnAction();

    // The save request: "machineText" and the five storage keys, each exactly as typed.
    QVariantMap saveParameters() const;

    const StatusModel &statusModel() const { return m_statusModel; }
    QLineEdit *machineTextField() const { return m_machineTextField; }
    QLineEdit *qiniuAKTextField() const { return m_qiniuAKTextField; }
    QLineEdit *qiniuSKTextField() const { return m_qiniuSKTextField; }
    QLineEdit *qiniuBKNameTextField() const { return m_qiniuBKNameTextField; }
    QLineEdit *displayDomainTextField() const { return m_displayDomainTextField; }
    QLineEdit *httpsDomainTextField() const { return m_httpsDomainTextField; }
    QAction *revealSecretAction() const { return m_revealSecret; }
    QPushButton *leftBtn() const { return m_leftBtn; }
    QPushButton *rightBtn() const { return m_rightBtn; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    // Placeholders, the machine identifier and the stored values.
    void viewWillAppear();
    void setSecretShown(bool shown);

    ServiceClient &m_service;
    StatusModel m_statusModel;
    QLineEdit *m_machineTextField = nullptr;
    QLineEdit *m_qiniuAKTextField = nullptr;
    QLineEdit *m_qiniuSKTextField = nullptr;
    QLineEdit *m_qiniuBKNameTextField = nullptr;
    QLineEdit *m_displayDomainTextField = nullptr;
    QLineEdit *m_httpsDomainTextField = nullptr;
    QAction *m_revealSecret = nullptr;
    QPushButton *m_leftBtn = nullptr;
    QPushButton *m_rightBtn = nullptr;
};
