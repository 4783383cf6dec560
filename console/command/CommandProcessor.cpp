#include "CommandProcessor.h"

#include "editors/UIPAddrUtils.h"
#include "platform/Errors.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QHBoxLayout>
#include <QHostAddress>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpSocket>
#include <QTimer>
#include <QVBoxLayout>

namespace kivro {

namespace {
// A stored address is read by the editors' rules: four plain decimal numbers 0..255. A resolver
// would also take "010" as octal, "0x7f", "127.1" and the like, and reach some other device.
QHostAddress deviceAddress(const QString& text) {
    try {
        quint32 value = 0;
        for (int n = 1; n <= 4; ++n)
            value = value << 8 | quint32(GetIPTriplet(text, n));
        return QHostAddress(value);
    } catch (const KivroError&) {
        return {};
    }
}

QTimer* makeTimer(QObject* parent, int ms, bool once) {
    auto* timer = new QTimer(parent);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(ms);
    timer->setSingleShot(once);
    return timer;
}
} // namespace

TCmndProc::TCmndProc(Database& db, QWidget* parent)
    : QWidget(parent, Qt::Window), connectFailedNotice(&ShowConnectFailed), Memo1(new QPlainTextEdit(this)),
      Button1(new QPushButton(QStringLiteral("Clear"), this)),
      Button2(new QPushButton(QStringLiteral("Close"), this)),
      Timer1(makeTimer(this, PauseMs - FinalWaitMs, true)), Timer2(makeTimer(this, LookPeriodMs, false)),
      ResponseTimer(makeTimer(this, ReplyDeadlineMs, true)), MasterTable(db, Table::Master),
      connectTimer(makeTimer(this, ConnectTimeLimitMs, true)) {
    setObjectName(QStringLiteral("CmndProc"));
    setWindowTitle(QStringLiteral("CmndProc"));
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(420, 360);

    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setMaximumBlockCount(MaxLogLines);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2->setObjectName(QStringLiteral("Button2"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Memo1);
    layout->addLayout(buttons);

    connect(Button1, &QPushButton::clicked, this, &TCmndProc::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TCmndProc::Button2Click);
    connect(Timer1, &QTimer::timeout, this, &TCmndProc::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TCmndProc::Timer2Timer);
    connect(ResponseTimer, &QTimer::timeout, this, &TCmndProc::ResponseTimerTimer);
    connect(connectTimer, &QTimer::timeout, this, &TCmndProc::connectFailed);
    Timer2->start();
}

TCmndProc::~TCmndProc() {
    dropSocket();
}

QChar TCmndProc::CommandLetter(quint8 action) {
    static const char letters[] = {'n', 'f', 'r', 'p', 'c', 'q'};
    return action < sizeof letters ? QChar::fromLatin1(letters[action]) : QChar();
}

QString TCmndProc::logText() const {
    return Memo1->toPlainText();
}

void TCmndProc::log(const QString& line) {
    Memo1->appendPlainText(line);
}

void TCmndProc::Button1Click() {
    Memo1->clear();
}

void TCmndProc::Button2Click() {
    hide();
}

void TCmndProc::AddCommand(quint16 index, quint8 action) {
    CommandQueue.append({index, action});
}

void TCmndProc::Timer2Timer() {
    if (!Busy && !CommandQueue.isEmpty())
        StartProcessing();
}

void TCmndProc::StartProcessing() {
    if (Busy)
        return;
    Busy = true;
    if (!ProcessHead())
        NextCommand();
}

// Starts the head entry's exchange. False when the entry cannot be carried out at all (its row is
// gone, or it has no address or port): it is logged as failed and the caller drops it.
bool TCmndProc::ProcessHead() {
    const TCommandEntry entry = CommandQueue.constFirst();
    QString host;
    int port = 0;
    bool usable = false;
    try {
        OpenByIndex(MasterTable, entry.Index);
        host = MasterTable.asString(QStringLiteral("IPAddress"));
        bool portOk = false;
        port = MasterTable.field(QStringLiteral("Port")).toString().trimmed().toInt(&portOk);
        usable = !MasterTable.isEmpty() && portOk && port >= 1 && port <= 65535;
        CurrentPassword = MasterTable.asString(QStringLiteral("Password"));
    } catch (const KivroError& error) {
        // A store fault must not stop the queue: this entry is dropped and the next one runs.
        log(QStringLiteral("  ") + error.message());
    }
    const QHostAddress address = deviceAddress(host);
    if (!usable || address.isNull() || CommandLetter(entry.Action).isNull()) {
        log(QStringLiteral("  FAILED"));
        MasterTable.close();
        return false;
    }

    log(QStringLiteral("Connecting ") + host);
    m_phase = Phase::Connecting;
    m_reply.clear();
    TCP = new QTcpSocket(this);
    connect(TCP, &QTcpSocket::connected, this, &TCmndProc::TCPConnected);
    connect(TCP, &QTcpSocket::readyRead, this, &TCmndProc::readReply);
    connect(TCP, &QTcpSocket::errorOccurred, this, &TCmndProc::socketError);
    connect(TCP, &QTcpSocket::disconnected, this, &TCmndProc::socketDisconnected);
    connectTimer->start();
    TCP->connectToHost(address, quint16(port));
    return true;
}

void TCmndProc::TCPConnected() {
    if (m_phase != Phase::Connecting)
        return;
    connectTimer->stop();
    log(QStringLiteral("  CONNECTED"));
    SendCommand(CommandLetter(CommandQueue.constFirst().Action));
}

void TCmndProc::SendCommand(QChar letter) {
    log(QStringLiteral("  Sending the ") + letter + QStringLiteral(" Command"));
    QByteArray request;
    request += '\x1b';
    request += CurrentPassword.toLatin1();
    request += '\x1b';
    request += letter.toLatin1();
    request += '\r';
    m_phase = Phase::Exchanging;
    m_reply.clear();
    TCP->write(request);
    // Out now rather than on the next turn of the event loop: the deadline counts from here.
    TCP->flush();
    ResponseTimer->start();
}

void TCmndProc::readReply() {
    if (m_phase != Phase::Exchanging || !TCP)
        return;
    const qint64 room = MaxReplyBytes - m_reply.size();
    if (room > 0)
        m_reply += TCP->read(room);
    // Whatever does not fit is read and dropped, so the socket's buffer does not grow either.
    while (TCP->bytesAvailable() > 0)
        TCP->skip(TCP->bytesAvailable());
}

void TCmndProc::socketError() {
    if (m_phase == Phase::Connecting) {
        connectFailed();
        return;
    }
    if (m_phase == Phase::Exchanging)
        finishExchange(TCP->error() == QAbstractSocket::RemoteHostClosedError);
}

void TCmndProc::socketDisconnected() {
    if (m_phase == Phase::Exchanging)
        finishExchange(TCP->error() == QAbstractSocket::RemoteHostClosedError);
}

// The deadline: close our side and take what arrived so far.
void TCmndProc::ResponseTimerTimer() {
    ResponseTimer->stop();
    if (m_phase == Phase::Exchanging)
        finishExchange(false);
}

void TCmndProc::finishExchange(bool gracefulClose) {
    readReply();
    m_phase = Phase::Pausing;
    ResponseTimer->stop();
    dropSocket();
    // The pause counts from the disconnect; storing, redrawing and logging happen inside it.
    m_pause.start();
    Timer1->start();

    const TCommandEntry entry = CommandQueue.constFirst();
    const quint8 status = StatusFromReply(QString::fromLatin1(m_reply));
    storeStatus([&] { SetStatus(MasterTable, entry.Index, status); });
    if (status == StatusCycle)
        AddCommand(entry.Index, ActionQuery);
    emit redrawRequested();
    log(gracefulClose ? QStringLiteral("  SUCCESS") : QStringLiteral("  FAILED"));
}

void TCmndProc::connectFailed() {
    if (m_phase != Phase::Connecting)
        return;
    connectTimer->stop();
    m_phase = Phase::Pausing;
    dropSocket();
    log(QStringLiteral("  FAILED"));
    const QString name = MasterTable.asString(QStringLiteral("Name"));
    if (connectFailedNotice)
        connectFailedNotice(name);
    storeStatus([&] { SetCurrentStatus(MasterTable, StatusError); });
    MasterTable.close();
    // Not in the original flow, but without it the Error icon waits for some later repaint.
    emit redrawRequested();
    // No pause after a failed connect; queued so the socket's own signal handling has finished.
    QTimer::singleShot(0, this, &TCmndProc::NextCommand);
}

// A status that cannot be stored is logged; the queue goes on either way.
void TCmndProc::storeStatus(const std::function<void()>& write) {
    try {
        write();
    } catch (const KivroError& error) {
        log(QStringLiteral("  ") + error.message());
        MasterTable.close();
    }
}

void TCmndProc::Timer1Timer() {
    Timer1->stop();
    waitOutPause();
    NextCommand();
}

// Never earlier than the pause after the disconnect: the last stretch (at most FinalWaitMs, less
// whatever the timer was late) is waited out here.
void TCmndProc::waitOutPause() {
    if (!m_pause.isValid())
        return;
    constexpr qint64 pauseNs = qint64(PauseMs) * 1000 * 1000;
    while (m_pause.nsecsElapsed() < pauseNs) {
    }
    m_pause.invalidate();
}

void TCmndProc::NextCommand() {
    if (!CommandQueue.isEmpty())
        CommandQueue.removeFirst();
    while (!CommandQueue.isEmpty()) {
        if (ProcessHead())
            return;
        CommandQueue.removeFirst();
    }
    m_phase = Phase::Idle;
    Busy = false;
}

void TCmndProc::dropSocket() {
    if (!TCP)
        return;
    QTcpSocket* socket = TCP;
    TCP = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace kivro
