#include "ItemProperties.h"

#include "UEditIPAddr.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "store/GlobalFunctions.h"
#include "store/InputRules.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace kivro {

TItemPropFRM::TItemPropFRM(Context& ctx, QWidget* parent)
    : QDialog(parent), MasterTable(ctx.db, Table::Master), m_ctx(ctx) {
    setWindowTitle(QStringLiteral("Properties"));
    // Modal for the console's own windows only: a connection-failure notice stays within reach.
    setWindowModality(Qt::WindowModal);

    Label1 = new QLabel(QStringLiteral("Name:"), this);
    KivroName = new QLineEdit(this);
    KivroName->setMaxLength(MaxNameLength);

    Label2 = new QLabel(QStringLiteral("IP Address:"), this);
    IPAddress = new CEditIPAddr(ctx.dialogs, this);
    IPAddress->SetAcceptOctal(false);

    Label3 = new QLabel(QStringLiteral("Port:"), this);
    Port = new QLineEdit(this);
    Port->setMaxLength(MaxPortLength);
    Port->installEventFilter(this);

    Label4 = new QLabel(QStringLiteral("Password:"), this);
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setMaxLength(MaxPasswordLength);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    PasswordEdit->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // '*'

    // Left out of groups and Select All when switched off; switched alone only when confirmed.
    ProtectedBox = new QCheckBox(QStringLiteral("Protected"), this);
    ProtectedBox->setObjectName(QStringLiteral("ProtectedBox"));

    // Enter must not save by accident: neither button is the default one.
    Button1 = new QPushButton(QStringLiteral("Ok"), this);
    Button1->setAutoDefault(false);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TItemPropFRM::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    auto* grid = new QGridLayout;
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(KivroName, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(IPAddress, 1, 1, Qt::AlignLeft);
    grid->addWidget(Label3, 2, 0);
    grid->addWidget(Port, 2, 1, Qt::AlignLeft);
    grid->addWidget(Label4, 3, 0);
    grid->addWidget(PasswordEdit, 3, 1, Qt::AlignLeft);
    grid->addWidget(ProtectedBox, 4, 1, Qt::AlignLeft);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    // A fixed dialog border: the dialog keeps the size its contents need.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The address fields stay together in the chain, so Tab from any of them goes on to Port;
    // only field 1 is reached by Tab.
    setTabOrder(KivroName, IPAddress->field(1));
    for (int n = 1; n < 4; ++n)
        setTabOrder(IPAddress->field(n), IPAddress->field(n + 1));
    setTabOrder(IPAddress->field(4), Port);
    setTabOrder(Port, PasswordEdit);
    setTabOrder(PasswordEdit, ProtectedBox);
    setTabOrder(ProtectedBox, Button1);
    setTabOrder(Button1, Button2);
}

void TItemPropFRM::ClearFields() {
    KivroName->clear();
    IPAddress->SetText(QString());
    Port->setText(QStringLiteral("80"));
    PasswordEdit->clear();
    ProtectedBox->setChecked(false);
}

bool TItemPropFRM::LoadDevice(quint16 index) {
    OpenByIndex(MasterTable, index);
    if (MasterTable.isEmpty()) {
        CloseFiltered(MasterTable);
        m_ctx.dialogs.refuse(this, QStringLiteral("Could not locate the Kivro"));
        return false;
    }
    m_loadedIndex = index;
    KivroName->setText(MasterTable.asString(QStringLiteral("Name")));
    try {
        IPAddress->SetText(MasterTable.asString(QStringLiteral("IPAddress")));
    } catch (const KivroError& error) {
        // A malformed stored address: the operator learns it, and the dialog stays closed.
        CloseFiltered(MasterTable);
        m_ctx.dialogs.error(this, error.message());
        return false;
    }
    Port->setText(MasterTable.asString(QStringLiteral("Port")));
    PasswordEdit->setText(MasterTable.asString(QStringLiteral("Password")));
    ProtectedBox->setChecked(MasterTable.asBool(QStringLiteral("Protected")));
    return true;
}

bool TItemPropFRM::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Port && event->type() == QEvent::KeyPress && PortKeyPress(static_cast<QKeyEvent*>(event)))
        return true;
    return QDialog::eventFilter(watched, event);
}

bool TItemPropFRM::PortKeyPress(QKeyEvent* event) {
    const QString text = event->text();
    if (text.size() != 1)
        return false;
    const QChar ch = text.at(0);
    if ((ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) || ch == QLatin1Char('\b'))
        return false;
    // Tab, Enter, Esc and Delete are moves and dialog keys, not characters typed into the port.
    if (ch == QLatin1Char('\t') || ch == QLatin1Char('\r') || ch == QLatin1Char('\n') || ch == QChar(0x1b) ||
        ch == QChar(0x7f))
        return false;
    m_ctx.dialogs.beep();
    return true;
}

QString TItemPropFRM::firstFault() {
    // Empty (or only blanks) gives the dialog's own text; the rest of the rule is the one kivroctl and
    // its import obey.
    if (const QString fault = NameFault(KivroName->text(), NameRole::Device); !fault.isEmpty())
        return fault;
    for (int n = 1; n <= 4; ++n) {
        if (IPAddress->field(n)->text().isEmpty())
            return QStringLiteral("Invalid IP Address");
    }
    if (Port->text().isEmpty())
        return QStringLiteral("You MUST enter a Port");
    bool numeric = false;
    const int port = Port->text().toInt(&numeric);
    // A pasted port that is no number is just as invalid as one out of range.
    if (!numeric || port < 1 || port > 65535)
        return QStringLiteral("Invalid Port Number");
    if (PasswordEdit->text().isEmpty())
        return QStringLiteral("You Forgot to enter the Kivro's Password");
    if (const QString fault = PasswordFault(PasswordEdit->text()); !fault.isEmpty())
        return fault;
    if (NewDevice && NameInUse(MasterTable, KivroName->text()))
        return QStringLiteral("Name already in use \"") + KivroName->text() + QLatin1Char('"');
    return {};
}

void TItemPropFRM::Button1Click() {
    const QString fault = firstFault();
    if (!fault.isEmpty()) {
        m_ctx.dialogs.refuse(this, fault);
        return;
    }
    save();
}

void TItemPropFRM::save() {
    // A fresh view of the table: the row LoadDevice found is looked up again by its Index.
    if (NewDevice) {
        MasterTable.openForAppend();
        MasterTable.append();
    } else {
        OpenByIndex(MasterTable, m_loadedIndex);
        if (MasterTable.isEmpty()) {
            // Deleted while the dialog was open: nothing is written, and the input stays.
            CloseFiltered(MasterTable);
            m_ctx.dialogs.refuse(this, QStringLiteral("Could not locate the Kivro"));
            return;
        }
        MasterTable.edit();
    }
    try {
        MasterTable.setField(QStringLiteral("Name"), KivroName->text());
        MasterTable.setField(QStringLiteral("IPAddress"), IPAddress->Text());
        MasterTable.setField(QStringLiteral("Port"), Port->text());
        MasterTable.setField(QStringLiteral("Password"), PasswordEdit->text());
        MasterTable.setField(QStringLiteral("Protected"), ProtectedBox->isChecked());
        MasterTable.post();
        MasterTable.flush();
    } catch (...) {
        MasterTable.cancel();
        CloseFiltered(MasterTable);
        throw;
    }
    CloseFiltered(MasterTable);
    accept();
}

void TItemPropFRM::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The dialog is reused: each opening starts at the name, not where the last one ended (Ok).
    KivroName->setFocus(Qt::OtherFocusReason);
    if (QScreen* current = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(current->availableGeometry().center());
        move(frame.topLeft());
    }
}

} // namespace kivro
