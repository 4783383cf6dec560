#pragma once

#include "NeighbourTable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <array>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QUdpSocket;

namespace kivro::rst {

class EchoFacility;
class MessageBoxes;
class PictureButton;
class TAboutBox;

// The reset utility's window: gives a device an address by its MAC address, and sends it the
// factory-reset datagram.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // What the window works through; the program hands it the real ones, tests their own.
    struct Seams {
        MessageBoxes* boxes = nullptr;
        NeighbourTable* neighbours = nullptr;
        EchoFacility* echo = nullptr;
        quint16 localPort = 9100;  // where confirmations arrive and datagrams leave from
        quint16 remotePort = 9100; // the device's port for the factory-reset datagram
    };

    explicit TForm1(const Seams& seams, QWidget* parent = nullptr);
    ~TForm1() override;

    static const QByteArray& factoryResetDatagram();

    QLabel* Label1 = nullptr;
    QLineEdit* Mac1 = nullptr;
    QLineEdit* Mac2 = nullptr;
    QLineEdit* Mac3 = nullptr;
    QLineEdit* Mac4 = nullptr;
    QLineEdit* Mac5 = nullptr;
    QLineEdit* Mac6 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* IP = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    PictureButton* NoShape1 = nullptr;
    QUdpSocket* udp1 = nullptr;
    EchoFacility* Ping1 = nullptr;
    TAboutBox* AboutBox = nullptr;
    // Our own additions: what stands in the way of the two operations, said in plain words.
    QLabel* PortNote = nullptr;    // once, from start-up: confirmations cannot be received
    QLabel* ProblemNote = nullptr; // privileges, the neighbour table, an address the echo cannot use

    // Key filters: a character that may not go in is turned into the bell character.
    void MacKeyPress(QObject* sender, QChar& key);
    void IPKeyPress(QObject* sender, QChar& key);

    bool isBusy() const { return m_operation != Operation::None; }
    int echoAttempts() const { return m_attempts; }
    QStringList logLines() const;

public slots:
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Ping1EchoReply(int Error);
    void udp1DataReceived();
    void NoShape1Click();

signals:
    void operationFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Operation { None, SetAddress, FactoryDefaults };
    enum class Step { None, NeighbourWait, Echoing, Removing, AwaitingConfirmation };

    std::array<QLineEdit*, 6> macFields() const { return {Mac1, Mac2, Mac3, Mac4, Mac5, Mac6}; }
    void buildControls();
    void openUdp(quint16 localPort);
    void clearState();
    void beginOperation();
    void log(const QString& line);
    void begin(Operation operation);
    void end();
    void note(const QString& problem);

    void sendFirstEcho();
    void echoUnavailable(const QString& why);
    void endSetAddress();
    void neighbourFinished(NeighbourTable::Change change, bool ok, const QString& problem);
    void endFactoryDefaults();

    MessageBoxes* m_boxes;
    NeighbourTable* m_neighbours;
    quint16 m_remotePort;

    // The window's own state, cleared by each operation.
    quint8 m_attempts = 0;
    bool m_success = false;
    bool m_failure = false;

    Operation m_operation = Operation::None;
    Step m_step = Step::None;
    QString m_address; // the IP text of the running operation, as typed when it started
    QTimer m_wait;
    bool m_closeWhenDone = false;
    bool m_centred = false;
};

} // namespace kivro::rst
