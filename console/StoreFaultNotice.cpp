#include "StoreFaultNotice.h"

#include "platform/ShownText.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kivro {

StoreFaultNotice::StoreFaultNotice(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowStaysOnTopHint), Message(new QLabel(this)),
      Count(new QLabel(this)), CloseButton(new QPushButton(QStringLiteral("Close"), this)) {
    setObjectName(QStringLiteral("StoreFaultNotice"));
    setWindowTitle(QStringLiteral("Store fault"));
    setModal(false);
    setAttribute(Qt::WA_ShowWithoutActivating);
    Message->setWordWrap(true);
    Message->setMinimumWidth(420);
    Message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Count->setTextFormat(Qt::PlainText);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(CloseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Message);
    layout->addWidget(Count);
    layout->addLayout(buttons);
}

void StoreFaultNotice::add(const QString& text) {
    if (m_faults == 0)
        m_since = QTime::currentTime();
    ++m_faults;
    ShownText::setLabel(Message, text);
    Count->setText(m_faults == 1 ? QString()
                                 : QStringLiteral("%1 writes failed since %2; the latest is shown.")
                                       .arg(m_faults)
                                       .arg(m_since.toString(QStringLiteral("HH:mm:ss"))));
    Count->setVisible(m_faults > 1);
}

void ShowStoreFault(const QString& text) {
    qWarning("%s", qPrintable(text));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* notice = qobject_cast<StoreFaultNotice*>(widget); notice && notice->isVisible()) {
            notice->add(text);
            return;
        }
    }
    auto* notice = new StoreFaultNotice();
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->add(text);
    notice->show();
}

} // namespace kivro
