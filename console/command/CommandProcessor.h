#pragma once

#include "command/CommandChannel.h"

#include <QString>
#include <QWidget>
#include <functional>

class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kivro {

class Database;

// The command channel's window: its log, with "Clear" and "Close". The queue and the exchange are the
// channel's (CommandChannel), which this window owns and shows; it runs whether the window is shown
// or not.
class TCmndProc : public QWidget {
    Q_OBJECT
    // First, so that it exists before the timers below are taken from it.
    CommandChannel* m_channel;

public:
    static constexpr int ConnectTimeLimitMs = CommandChannel::ConnectTimeLimitMs;
    static constexpr int PauseMs = CommandChannel::PauseMs;
    static constexpr int ReplyDeadlineMs = CommandChannel::ReplyDeadlineMs;
    static constexpr int MaxReplyBytes = CommandChannel::MaxReplyBytes;
    static constexpr int MaxLogLines = CommandChannel::MaxLogLines;

    explicit TCmndProc(Database& db, QWidget* parent = nullptr);

    CommandChannel& channel() { return *m_channel; }

    void AddCommand(quint16 index, quint8 action, CommandSource source = CommandSource::Button) {
        m_channel->AddCommand(index, action, source);
    }
    static QChar CommandLetter(quint8 action) { return CommandChannel::CommandLetter(action); }

    const QList<TCommandEntry>& commandQueue() const { return m_channel->commandQueue(); }
    bool busy() const { return m_channel->busy(); }
    QString logText() const;
    qsizetype lastReplySize() const { return m_channel->lastReplySize(); }

    // Opens the connection-failure notice; tests may record instead.
    std::function<void(const QString&)> connectFailedNotice;
    // Shows a status and History row that could not be stored (once, with its repeats counted).
    std::function<void(const QString&)> storeFaultNotice;

    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QTimer* Timer1;
    QTimer* Timer2;
    QTimer* ResponseTimer;

signals:
    // After each exchange: the device list should repaint from the stored statuses.
    void redrawRequested();

public slots:
    void Button1Click();
    void Button2Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Lines came while the window was hidden and Memo1 does not hold them yet.
    bool m_memoBehind = false;
};

} // namespace kivro
