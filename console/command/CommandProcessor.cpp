#include "CommandProcessor.h"

#include "ConnectFailed.h"
#include "StoreFaultNotice.h"
#include "platform/ScreenFit.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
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

    // The lines the channel kept before this window existed, then each new one as it comes.
    for (const QString& line : m_channel->logLines())
        Memo1->appendPlainText(line);
    connect(m_channel, &CommandChannel::logLine, Memo1, &QPlainTextEdit::appendPlainText);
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
    return Memo1->toPlainText();
}

void TCmndProc::Button1Click() {
    Memo1->clear();
    m_channel->clearLog();
}

void TCmndProc::Button2Click() {
    hide();
}

} // namespace kivro
