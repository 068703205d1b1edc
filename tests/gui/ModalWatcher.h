#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>

class QMessageBox;

// Answers the program's modal alerts so that no test waits on a person: every 20 ms it looks
// for a shown message box, writes down what it says and presses a button (by default "取消",
// else the only or first button). The alerts run their real modal loops meanwhile.
class ModalWatcher : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QString windowTitle;
        QString text;
        QString informativeText;
        QStringList buttons;
        QString pressed;
    };
    // The title of the button to press for an alert.
    using Answer = std::function<QString(const Seen &)>;

    ModalWatcher();

    void setAnswer(Answer answer) { m_answer = std::move(answer); }
    // Called with each alert before it is answered (the screenshot tour takes its picture).
    void setInspect(std::function<void(QMessageBox *)> inspect) { m_inspect = std::move(inspect); }
    void resetAnswer() { m_answer = {}; }
    const QList<Seen> &seen() const { return m_seen; }
    void clear() { m_seen.clear(); }

private:
    void poll();
    void answer(QMessageBox *box);

    QTimer m_timer;
    Answer m_answer;
    std::function<void(QMessageBox *)> m_inspect;
    QList<Seen> m_seen;
    QList<QPointer<QMessageBox>> m_answered;
};
