#pragma once

#include "workflow/Preflight.h"

#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

// A list of row views with a grey hint in the middle while it has no rows.
class ListTableView : public QTableWidget
{
    Q_OBJECT

public:
    ListTableView(int columns, QWidget *parent = nullptr);
    void setPlaceholderText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_placeholder;
};

// A row button that knows its row by its tag (2222 + row in the queue, 3333 + row in the
// published list), fixed when the row view is built. Tab reaches it; Enter or Space presses it.
class RowButton : public QPushButton
{
    Q_OBJECT

public:
    RowButton(int tag, QWidget *parent = nullptr);
    int tag() const { return m_tag; }

private:
    int m_tag;
};

// A queue row: the red remove button ("close" image) and the package's file name. Screen readers
// read the row as the file name and the button as "移除 <file name>". A package whose pre-flight
// check found something gets a mark at the row's end, coloured by the gravest level, with the
// findings as its tooltip and in the row's accessible name.
class QueueRowView : public QWidget
{
    Q_OBJECT

public:
    QueueRowView(int tag, const QString &fileName, QWidget *parent = nullptr);
    RowButton *removeButton() const { return m_button; }
    QLabel *nameLabel() const { return m_label; }
    // Hidden while the package has no findings (or is not checked yet).
    QLabel *findingsMark() const { return m_mark; }
    void showFindings(const QList<PreflightFinding> &findings);

    // The findings, one line each: "错误：…", "警告：…", "提示：…".
    static QString findingsText(const QList<PreflightFinding> &findings);
    // What a screen reader reads for the row: the file name, then the findings if any.
    static QString accessibleText(const QString &fileName, const QList<PreflightFinding> &findings);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();

    QString m_fileName;
    RowButton *m_button;
    QLabel *m_label;
    QLabel *m_mark;
};

// A published row's name cell.
class PublishedNameView : public QWidget
{
    Q_OBJECT

public:
    PublishedNameView(const QString &appName, QWidget *parent = nullptr);
    QLabel *nameLabel() const { return m_label; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_label;
};

// A published row's address cell: the copy button "复制" and the install page's address. Screen
// readers read the button as "复制 <app name> 的安装页地址".
class PublishedAddressView : public QWidget
{
    Q_OBJECT

public:
    PublishedAddressView(int tag, const QString &appAddress, const QString &appName,
                         QWidget *parent = nullptr);
    RowButton *copyButton() const { return m_button; }
    QLabel *addressLabel() const { return m_label; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    RowButton *m_button;
    QLabel *m_label;
};
