#include "About.h"

#include "Resources.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace kivro::rst {

namespace {
QPixmap renderPicture(const QString& file, int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(file);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return pixmap;
}
} // namespace

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    loadResetUtilityPictures();
    setWindowTitle(QStringLiteral("About"));
    setModal(false);

    ProgramIcon = new QLabel(this);
    ProgramIcon->setPixmap(renderPicture(QStringLiteral(":/kivrorst/images/about.svg"), 64));
    ProgramIcon->setFixedSize(64, 64);

    ProductName = new QLabel(QStringLiteral("Kivro Reset Utility"), this);
    QFont bold = ProductName->font();
    bold.setBold(true);
    ProductName->setFont(bold);
    Version = new QLabel(QStringLiteral("Version: 1.4a"), this);
    Comments = new QLabel(QStringLiteral("Comments:  This version is only for use with verison 1.4 Kivros.  "
                                         "Please contact tech support for more information"),
                          this);
    Comments->setWordWrap(true);
    SupportLine1 = new QLabel(QStringLiteral("Technical support: the supplier of your Kivro devices"), this);
    SupportLine2 =
        new QLabel(QStringLiteral("Please have the device's MAC address at hand when you call"), this);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &TAboutBox::OKButtonClick);

    auto* texts = new QVBoxLayout;
    texts->addWidget(ProductName);
    texts->addWidget(Version);
    auto* top = new QHBoxLayout;
    top->addWidget(ProgramIcon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKButton);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(Comments);
    layout->addWidget(SupportLine1);
    layout->addWidget(SupportLine2);
    layout->addLayout(buttons);
    Comments->setMinimumWidth(320);
    layout->setSizeConstraint(QLayout::SetFixedSize); // a fixed dialog border
}

void TAboutBox::OKButtonClick() {
    close();
}

void TAboutBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen()) {
        QRect box = frameGeometry();
        box.moveCenter(screen->availableGeometry().center());
        move(box.topLeft());
    }
}

} // namespace kivro::rst
