#include "CommandProcessor.h"

#include "ConnectFailed.h"
#include "StoreFaultNotice.h"
#include "platform/ScreenFit.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace kivro {

TCmndProc::TCmndProc(Database& db, QWidget* parent)
    : QWidget(parent, Qt::Window), m_channel(new CommandChannel(db, this)),
      connectFailedNotice(&ShowConnectFailed), storeFaultNotice(&ShowStoreFault),
      Memo1(new QPlainTextEdit(this)), Button1(new QPushButton(QStringLiteral("Clear"), this)),
      Button2(new QPushButton(QStringLiteral("Close"), this)), Timer1(m_channel->Timer1),
      Timer2(m_channel->Timer2), ResponseTimer(m_channel->ResponseTimer) {
    setObjectName(QStringLiteral("CmndProc"));
    setWindowTitle(QStringLiteral("CmndProc"));
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(ScreenFit::scaled(this, QSize(420, 360)));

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

    // A hidden log lays out nothing: the lines wait in the channel (also those kept before this window
    // existed) and are shown when the window is; shown, it follows the channel line by line.
    m_memoBehind = !m_channel->logLines().isEmpty();
    connect(m_channel, &CommandChannel::logLine, this, [this](const QString& line) {
        if (isVisible() && !m_memoBehind)
            Memo1->appendPlainText(line);
        else
            m_memoBehind = true;
    });
    connect(m_channel, &CommandChannel::redrawRequested, this, &TCmndProc::redrawRequested);
    connect(m_channel, &CommandChannel::connectFailed, this, [this](const QString& name) {
        if (connectFailedNotice)
            connectFailedNotice(name);
    });
    connect(m_channel, &CommandChannel::storeFailed, this, [this](quint16, const QString& message) {
        if (storeFaultNotice)
            storeFaultNotice(message);
    });
}

QString TCmndProc::logText() const {
    return m_memoBehind ? m_channel->logLines().join(QLatin1Char('\n')) : Memo1->toPlainText();
}

void TCmndProc::showEvent(QShowEvent* event) {
    if (m_memoBehind) {
        Memo1->setPlainText(m_channel->logLines().join(QLatin1Char('\n')));
        Memo1->moveCursor(QTextCursor::End);
        m_memoBehind = false;
    }
    QWidget::showEvent(event);
}

void TCmndProc::Button1Click() {
    Memo1->clear();
    m_channel->clearLog();
    m_memoBehind = false;
}

void TCmndProc::Button2Click() {
    hide();
}

} // namespace kivro
