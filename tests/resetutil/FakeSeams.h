#pragma once

#include "resetutil/IPHelper.h"
#include "resetutil/MainForm.h"
#include "resetutil/MessageBoxes.h"
#include "resetutil/NeighbourTable.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace kivro::rst::test {

// Remembers the boxes and beeps the window would have shown.
class FakeBoxes : public MessageBoxes {
public:
    void error(QWidget*, const QString& text) override { errors.append(text); }
    void beep() override { ++beeps; }
    QStringList errors;
    int beeps = 0;
};

// Writes every change into the shared journal and reports it done from the event loop.
class FakeNeighbours : public NeighbourTable {
public:
    explicit FakeNeighbours(QStringList* journal) : m_journal(journal) {}
    void addEntry(const QString& address, const QString& mac) override {
        m_journal->append(QStringLiteral("add %1 %2").arg(address, mac));
        addedAtMs = clock.elapsed();
        reportLater(Change::Added);
    }
    void removeEntry(const QString& address) override {
        m_journal->append(QStringLiteral("remove %1").arg(address));
        reportLater(Change::Removed);
    }
    QString problem; // when set, every change fails with it
    QElapsedTimer clock;
    qint64 addedAtMs = -1;

private:
    void reportLater(Change change) {
        QTimer::singleShot(0, this, [this, change] { emit finished(change, problem.isEmpty(), problem); });
    }
    QStringList* m_journal;
};

// An echo facility that answers the attempt chosen by the test, or refuses like one without privileges.
class FakeEcho : public EchoFacility {
public:
    explicit FakeEcho(QStringList* journal) : m_journal(journal) {}
    void sendEcho() override {
        ++sent;
        if (sent == 1)
            firstSentAtMs = clock.elapsed();
        m_journal->append(QStringLiteral("echo %1").arg(address()));
        if (hold)
            return;
        const int attempt = sent;
        QTimer::singleShot(0, this, [this, attempt] {
            if (!unavailable.isEmpty())
                emit echoUnavailable(unavailable);
            else
                emit echoReply(attempt == answerAt ? 1 : 0);
        });
    }
    int answerAt = 0;    // the attempt that gets its reply; 0: none ever does
    QString unavailable; // when set, every request is refused with this text
    bool hold = false;   // never report an outcome (an echo still in flight)
    int sent = 0;
    QElapsedTimer clock;
    qint64 firstSentAtMs = -1;

private:
    QStringList* m_journal;
};

// The window with fakes around it. Local port 0: tests never compete for the real port.
struct Rig {
    explicit Rig(quint16 localPort = 0, quint16 remotePort = 9100) {
        neighbours.clock.start();
        echo.clock.start();
        form = std::make_unique<TForm1>(TForm1::Seams{&boxes, &neighbours, &echo, localPort, remotePort});
    }
    QStringList journal;
    FakeBoxes boxes;
    FakeNeighbours neighbours{&journal};
    FakeEcho echo{&journal};
    std::unique_ptr<TForm1> form;
};

} // namespace kivro::rst::test
