#pragma once

#include "store/TableHandle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class QPlainTextEdit;
class QPushButton;
class QTcpSocket;
class QTimer;

namespace kivro {

class Database;

// One queued command: a device's Index and an action code.
struct TCommandEntry {
    quint16 Index = 0;
    quint8 Action = 0;
};

// The one place the console talks to devices. Works through its queue strictly one command at a
// time: connect, write ESC password ESC letter CR, read until the device closes (at most 500 ms
// from the write), store the status, ask for a redraw, pause 100 ms, next. Driven entirely by the
// event loop; the window is the log.
class TCmndProc : public QWidget {
    Q_OBJECT
public:
    // A dead device must not hold the fleet's queue for long.
    static constexpr int ConnectTimeLimitMs = 3000;
    static constexpr int LookPeriodMs = 100;
    static constexpr int PauseMs = 100;
    // Timer1 wakes this much before the pause is over and the rest is waited out to the microsecond:
    // the event loop's timers keep whole milliseconds and would end the pause late.
    static constexpr int FinalWaitMs = 2;
    static constexpr int ReplyDeadlineMs = 500;
    // The four words are short; a device that streams data must not grow memory.
    static constexpr int MaxReplyBytes = 4096;
    static constexpr int MaxLogLines = 20000;

    explicit TCmndProc(Database& db, QWidget* parent = nullptr);
    ~TCmndProc() override;

    void AddCommand(quint16 index, quint8 action);
    static QChar CommandLetter(quint8 action);

    const QList<TCommandEntry>& commandQueue() const { return CommandQueue; }
    bool busy() const { return Busy; }
    QString logText() const;
    // Bytes kept of the last reply (never more than MaxReplyBytes).
    qsizetype lastReplySize() const { return m_reply.size(); }

    // Opens the connection-failure notice; tests may record instead.
    std::function<void(const QString&)> connectFailedNotice;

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
    void Timer1Timer();
    void Timer2Timer();
    void ResponseTimerTimer();

private:
    enum class Phase { Idle, Connecting, Exchanging, Pausing };

    void StartProcessing();
    bool ProcessHead();
    void TCPConnected();
    void SendCommand(QChar letter);
    void NextCommand();
    void connectFailed();
    void finishExchange(bool gracefulClose);
    void readReply();
    void socketError();
    void socketDisconnected();
    void dropSocket();
    void storeStatus(const std::function<void()>& write);
    void log(const QString& line);
    void waitOutPause();

    QList<TCommandEntry> CommandQueue;
    bool Busy = false;
    QString CurrentPassword;

    TableHandle MasterTable;
    QTcpSocket* TCP = nullptr;
    QTimer* connectTimer;
    Phase m_phase = Phase::Idle;
    QByteArray m_reply;
    QElapsedTimer m_pause; // started at the disconnect that ends an exchange
};

} // namespace kivro
