#include "MainForm.h"

#include "About.h"
#include "IPHelper.h"
#include "MessageBoxes.h"
#include "PictureButton.h"
#include "Resources.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QValidator>

#include <cstring>

namespace kivro::rst {

namespace {

constexpr QChar kBell(7);
constexpr int kNeighbourWaitMs = 1000;
constexpr int kConfirmationWaitMs = 2000;
constexpr int kEchoAttempts = 5;

// Covers what the key filter cannot see (paste, drag and drop): hexadecimal digits only, kept in upper case.
class MacFieldValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        if (input.size() > 2)
            return Invalid;
        for (const QChar c : input) {
            if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
                return Invalid;
        }
        return Acceptable;
    }
};

bool isControlCharacter(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

} // namespace

const QByteArray& TForm1::factoryResetDatagram() {
    static const QByteArray datagram("\x1B"
                                     "FACT"
                                     "\x1B",
                                     6);
    return datagram;
}

TForm1::TForm1(const Seams& seams, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint), m_boxes(seams.boxes),
      m_neighbours(seams.neighbours), m_remotePort(seams.remotePort) {
    Q_ASSERT(m_boxes && m_neighbours && seams.echo);
    loadResetUtilityPictures();
    Ping1 = seams.echo;
    buildControls();
    openUdp(seams.localPort);

    connect(Ping1, &EchoFacility::echoReply, this, &TForm1::Ping1EchoReply);
    connect(Ping1, &EchoFacility::echoUnavailable, this, &TForm1::echoUnavailable);
    connect(m_neighbours, &NeighbourTable::finished, this, &TForm1::neighbourFinished);
    // A close asked for in the middle of an address assignment waits for its end.
    connect(this, &TForm1::operationFinished, this, [this] {
        if (m_closeWhenDone)
            close();
    });
    m_wait.setSingleShot(true);
    m_wait.setTimerType(Qt::PreciseTimer);

    AboutBox = new TAboutBox(this);

    // Say at once what will keep Set IP Address from working, not only when it fails.
    for (const QString& problem : {m_neighbours->probe(), Ping1->probe()}) {
        if (!problem.isEmpty())
            note(problem);
    }
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::buildControls() {
    setWindowTitle(QStringLiteral("Kivro Reset Utility"));
    setWindowIcon(QIcon(QStringLiteral(":/kivrorst/images/kivro-reset-utility.svg")));

    Label1 = new QLabel(QStringLiteral("MAC Address: "), this);
    Mac1 = new QLineEdit(this);
    Mac2 = new QLineEdit(this);
    Mac3 = new QLineEdit(this);
    Mac4 = new QLineEdit(this);
    Mac5 = new QLineEdit(this);
    Mac6 = new QLineEdit(this);
    const int macWidth = Mac1->fontMetrics().horizontalAdvance(QStringLiteral("WW")) + 16;
    for (QLineEdit* field : macFields()) {
        field->setMaxLength(2);
        field->setFixedWidth(macWidth);
        field->setAlignment(Qt::AlignCenter);
        field->setValidator(new MacFieldValidator(field));
        field->installEventFilter(this);
    }
    Label2 = new QLabel(QStringLiteral("IP Address:"), this);
    IP = new QLineEdit(this);
    IP->setMaxLength(15);
    IP->setFixedWidth(IP->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 20);
    IP->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), IP));
    IP->installEventFilter(this);

    Button1 = new QPushButton(QStringLiteral("Set IP Address"), this);
    Button2 = new QPushButton(QStringLiteral("Set Factory Defaults"), this);
    Button1->setAutoDefault(false);
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setReadOnly(true);
    Memo1->setFocusPolicy(Qt::ClickFocus);
    Memo1->setTabChangesFocus(true);
    Memo1->setFixedHeight(Memo1->fontMetrics().lineSpacing() * 5 + 12);

    NoShape1 = new PictureButton(QStringLiteral(":/kivrorst/images/button.svg"),
                                 QStringLiteral(":/kivrorst/images/button_pressed.svg"), this);
    NoShape1->setFixedSize(40, 40);
    NoShape1->setToolTip(QStringLiteral("About"));
    connect(NoShape1, &PictureButton::clicked, this, &TForm1::NoShape1Click);

    PortNote = new QLabel(this);
    ProblemNote = new QLabel(this);
    for (QLabel* label : {PortNote, ProblemNote}) {
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText); // system messages, shown as written
        label->setStyleSheet(QStringLiteral("color: #a40000;"));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->hide();
    }

    auto* macRow = new QHBoxLayout;
    macRow->setSpacing(4);
    for (QLineEdit* field : macFields())
        macRow->addWidget(field);
    macRow->addStretch(1);

    auto* fields = new QGridLayout;
    fields->addWidget(Label1, 0, 0);
    fields->addLayout(macRow, 0, 1);
    fields->addWidget(Label2, 1, 0);
    fields->addWidget(IP, 1, 1, Qt::AlignLeft);

    auto* top = new QHBoxLayout;
    top->addLayout(fields, 1);
    top->addWidget(NoShape1, 0, Qt::AlignTop | Qt::AlignRight);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    layout->addWidget(Memo1);
    layout->addWidget(PortNote);
    layout->addWidget(ProblemNote);
    layout->setSizeConstraint(QLayout::SetFixedSize); // a fixed dialog border: never resizable
    Memo1->setMinimumWidth(420);
    PortNote->setFixedWidth(420);
    ProblemNote->setFixedWidth(420);

    QWidget::setTabOrder(Mac1, Mac2);
    QWidget::setTabOrder(Mac2, Mac3);
    QWidget::setTabOrder(Mac3, Mac4);
    QWidget::setTabOrder(Mac4, Mac5);
    QWidget::setTabOrder(Mac5, Mac6);
    QWidget::setTabOrder(Mac6, IP);
    QWidget::setTabOrder(IP, Button1);
    QWidget::setTabOrder(Button1, Button2);
}

void TForm1::openUdp(quint16 localPort) {
    udp1 = new QUdpSocket(this);
    connect(udp1, &QUdpSocket::readyRead, this, &TForm1::udp1DataReceived);
    if (!udp1->bind(QHostAddress::AnyIPv4, localPort, QUdpSocket::DontShareAddress)) {
        // The program is still useful without it: Set IP Address does not need the port, and the reset
        // datagram still goes out (from another port).
        PortNote->setText(QStringLiteral("UDP port %1 is in use by another program, so confirmations of "
                                         "Set Factory Defaults sent to that port cannot be received.")
                              .arg(localPort));
        PortNote->show();
    }
}

void TForm1::FormCreate() {
    clearState();
}

// Each operation starts with an empty log, cleared state and no problem shown.
void TForm1::beginOperation() {
    Memo1->clear();
    clearState();
    ProblemNote->clear();
    ProblemNote->hide();
}

void TForm1::clearState() {
    m_attempts = 0;
    m_success = false;
    m_failure = false;
}

QStringList TForm1::logLines() const {
    const QString text = Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

void TForm1::log(const QString& line) {
    Memo1->appendPlainText(line);
}

void TForm1::note(const QString& problem) {
    QStringList lines = ProblemNote->text().isEmpty() ? QStringList() : ProblemNote->text().split(u'\n');
    if (lines.contains(problem))
        return;
    lines.append(problem);
    ProblemNote->setText(lines.join(u'\n'));
    ProblemNote->show();
}

// ---- Key filters

void TForm1::MacKeyPress(QObject*, QChar& key) {
    const bool passes = (key >= u'0' && key <= u'9') || (key >= u'a' && key <= u'f') ||
                        (key >= u'A' && key <= u'F') || key == u'\b';
    if (!passes)
        key = kBell;
}

void TForm1::IPKeyPress(QObject*, QChar& key) {
    const bool passes = (key >= u'0' && key <= u'9') || key == u'.' || key == u'\b';
    if (!passes)
        key = kBell;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const QString text = static_cast<QKeyEvent*>(event)->text();
    // Editing keys and shortcuts (Backspace, Delete, Ctrl+V ...) carry control characters or no text;
    // they pass, and what a paste brings in is checked by the field's validator.
    if (text.size() != 1 || isControlCharacter(text.front()))
        return QWidget::eventFilter(watched, event);
    QChar key = text.front();
    if (watched == IP)
        IPKeyPress(watched, key);
    else
        MacKeyPress(watched, key);
    if (key == kBell) {
        m_boxes->beep();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Operations

void TForm1::begin(Operation operation) {
    m_operation = operation;
    Button1->setEnabled(false);
    Button2->setEnabled(false);
}

void TForm1::end() {
    m_operation = Operation::None;
    m_step = Step::None;
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    emit operationFinished();
}

void TForm1::Button1Click() {
    if (isBusy())
        return;
    for (const QLineEdit* field : macFields()) {
        if (field->text().isEmpty()) {
            m_boxes->error(this, QStringLiteral("All MAC Address fields must be filled out"));
            return;
        }
    }
    if (!addressCheckPasses(IP->text())) {
        m_boxes->error(this, QStringLiteral("Invalid IP Address"));
        return;
    }
    beginOperation();

    // The whole operation works on the address as it was typed now, so the entry removed at the end is
    // the one added here even if the field is edited meanwhile.
    m_address = IP->text();
    QStringList mac;
    for (const QLineEdit* field : macFields())
        mac.append(field->text());
    begin(Operation::SetAddress);
    m_neighbours->addEntry(m_address, mac.join(u':'));

    // Give the new entry a second before the first echo, as the device expects.
    m_step = Step::NeighbourWait;
    m_wait.disconnect();
    connect(&m_wait, &QTimer::timeout, this, &TForm1::sendFirstEcho);
    m_wait.start(kNeighbourWaitMs);
}

void TForm1::sendFirstEcho() {
    m_step = Step::Echoing;
    log(QStringLiteral("Changing IP Address to ") + m_address);
    Ping1->setAddress(m_address);
    Ping1->sendEcho();
}

void TForm1::Ping1EchoReply(int Error) {
    if (m_operation != Operation::SetAddress || m_step != Step::Echoing)
        return; // a late outcome of an operation that has ended
    if (Error > 0) {
        m_success = true;
        endSetAddress();
        return;
    }
    ++m_attempts;
    if (m_attempts >= kEchoAttempts) {
        m_failure = true;
        endSetAddress();
        return;
    }
    Ping1->setAddress(m_address);
    Ping1->sendEcho();
}

void TForm1::echoUnavailable(const QString& why) {
    if (m_operation != Operation::SetAddress || m_step != Step::Echoing)
        return;
    note(why);
    m_failure = true;
    endSetAddress();
}

void TForm1::endSetAddress() {
    m_wait.stop();
    // Exactly one outcome line: the echo sequence decides, whatever else may have set the success flag.
    log(m_failure ? QStringLiteral("Could not Change IP") : QStringLiteral("IP Address Changed"));
    m_step = Step::Removing;
    m_neighbours->removeEntry(m_address);
}

void TForm1::neighbourFinished(NeighbourTable::Change change, bool ok, const QString& problem) {
    if (!ok)
        note(problem);
    // The operation is over only once its entry is gone, so a next one can never race with the removal.
    if (change == NeighbourTable::Change::Removed && m_operation == Operation::SetAddress &&
        m_step == Step::Removing)
        end();
}

void TForm1::Button2Click() {
    if (isBusy())
        return;
    if (!addressCheckPasses(IP->text())) {
        m_boxes->error(this, QStringLiteral("Invalid IP Address"));
        return;
    }
    beginOperation();

    const std::optional<quint32> device = parseDottedAddress(IP->text());
    if (!device) {
        m_boxes->error(this, QStringLiteral("Host Lookup Canceled"));
        return;
    }
    const QByteArray& datagram = factoryResetDatagram();
    if (udp1->writeDatagram(datagram, QHostAddress(*device), m_remotePort) != datagram.size()) {
        m_boxes->error(this, QStringLiteral("The reset command could not be sent: ") + udp1->errorString());
        return;
    }
    begin(Operation::FactoryDefaults);
    log(QStringLiteral("Sent Reset Command"));
    m_step = Step::AwaitingConfirmation;
    m_wait.disconnect();
    connect(&m_wait, &QTimer::timeout, this, &TForm1::endFactoryDefaults);
    m_wait.start(kConfirmationWaitMs);
}

void TForm1::endFactoryDefaults() {
    m_wait.stop();
    log(m_success ? QStringLiteral("Passed") : QStringLiteral("Failed"));
    end();
}

void TForm1::udp1DataReceived() {
    while (udp1->hasPendingDatagrams()) {
        // At most 255 bytes, then a zero byte: the text ends at the first zero byte either way.
        char buffer[256];
        const qint64 count = udp1->readDatagram(buffer, 255);
        if (count < 0)
            break; // a receive error is not a datagram; the flag stays as it is
        buffer[count] = '\0';
        if (std::strcmp(buffer, "FACT") == 0)
            m_success = true;
    }
    if (m_success && m_operation == Operation::FactoryDefaults && m_step == Step::AwaitingConfirmation)
        endFactoryDefaults();
}

void TForm1::NoShape1Click() {
    AboutBox->show();
    AboutBox->raise();
    AboutBox->activateWindow();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_centred)
        return;
    m_centred = true;
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (m_operation != Operation::SetAddress) {
        QWidget::closeEvent(event);
        return;
    }
    // Never leave the static entry behind: end the echo sequence now, remove the entry, then close.
    event->ignore();
    m_closeWhenDone = true;
    if (m_step != Step::Removing) {
        m_failure = true;
        endSetAddress();
    }
}

} // namespace kivro::rst
