#include "About.h"

#include "Pictures.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace kivro {

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent), ProgramIcon(new QLabel),
      ProductName(new QLabel(QStringLiteral("Kivro Control Center"))),
      Version(new QLabel(QStringLiteral("Beta  0.03.B.2"))),
      Comments(
          new QLabel(QStringLiteral("Keeps an inventory of Kivro power switches, switches them on and off, "
                                    "polls their state and runs timed power tasks."))),
      OKButton(new QPushButton(QStringLiteral("OK"))) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setModal(false);
    setAttribute(Qt::WA_QuitOnClose, false);

    ProgramIcon->setPixmap(Pictures::programIcon().pixmap(32, 32));
    ProgramIcon->setFixedSize(32, 32);
    QFont bold = ProductName->font();
    bold.setBold(true);
    ProductName->setFont(bold);
    Comments->setWordWrap(true);

    auto* panel = new QFrame;
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    auto* top = new QHBoxLayout;
    top->addWidget(ProgramIcon, 0, Qt::AlignTop);
    auto* names = new QVBoxLayout;
    names->addWidget(ProductName);
    names->addWidget(Version);
    top->addLayout(names, 1);
    auto* inner = new QVBoxLayout(panel);
    inner->addLayout(top);
    inner->addWidget(Comments);

    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &TAboutBox::OKButtonClick);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel);
    layout->addWidget(OKButton, 0, Qt::AlignHCenter);

    fitText();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// A fixed size, as wide as some forty letters of its font and as high as its text then needs: a larger
// font makes a larger box rather than cutting the text.
void TAboutBox::fitText() {
    const int width = qMax(300, fontMetrics().averageCharWidth() * 44);
    layout()->activate();
    setFixedSize(width, qMax(190, layout()->totalHeightForWidth(width)));
}

void TAboutBox::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitText();
}

void TAboutBox::OKButtonClick() {
    hide();
}

} // namespace kivro
