#include "UEditIPAddr.h"

#include "address/UIPAddrUtils.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QValidator>
#include <algorithm>

namespace kivro {

namespace {

constexpr const char* Unit = "UEditIPAddr";

// Whatever way text enters a field (typing, pasting, dropping, an input method), only its digits
// arrive, so no field can ever hold something a read of Text cannot convert.
class DigitsOnly : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override {
        QString digits;
        int newPos = pos;
        for (int i = 0; i < input.size(); ++i) {
            if (input.at(i).isDigit() && input.at(i).unicode() < 128)
                digits.append(input.at(i));
            else if (i < pos)
                --newPos;
        }
        input = digits;
        pos = newPos;
        return Acceptable;
    }
};

bool isNavigationKey(int key) {
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
}

} // namespace

// One of the four number fields; knows its place and leaves its keys to the control first.
class IPAddrField : public QLineEdit {
public:
    IPAddrField(CEditIPAddr* owner, int number, QWidget* parent)
        : QLineEdit(parent), m_owner(owner), m_number(number) {}
    int number() const { return m_number; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!m_owner->fieldKeyPress(this, event))
            QLineEdit::keyPressEvent(event);
    }

private:
    CEditIPAddr* m_owner;
    int m_number;
};

CEditIPAddr::CEditIPAddr(Dialogs& dialogs, QWidget* parent) : QWidget(parent), m_dialogs(dialogs) {
    // Not a tab stop itself: the first number field is.
    setFocusPolicy(Qt::NoFocus);

    m_box = new QFrame(this);
    m_box->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_box->setLineWidth(1);
    // The box looks like one edit: the fields inside have no frame of their own.
    m_box->setBackgroundRole(QPalette::Base);
    m_box->setAutoFillBackground(true);
    m_box->setCursor(Qt::IBeamCursor);
    m_box->installEventFilter(this);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_box);

    auto* row = new QHBoxLayout(m_box);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);

    const int fieldWidth = fontMetrics().horizontalAdvance(QStringLiteral("000")) + 6;
    for (int n = 1; n <= 4; ++n) {
        auto* field = new IPAddrField(this, n, m_box);
        field->setFrame(false);
        field->setMaxLength(3);
        field->setAlignment(Qt::AlignCenter);
        field->setFixedWidth(fieldWidth);
        field->setValidator(new DigitsOnly(field));
        field->setFocusPolicy(n == 1 ? Qt::StrongFocus : Qt::ClickFocus);
        connect(field, &QLineEdit::textChanged, this,
                [this, n](const QString& text) { fieldTextChanged(n, text); });
        m_fields[n - 1] = field;
        row->addWidget(field);
        if (n < 4) {
            auto* label = new QLabel(QStringLiteral("."), m_box);
            label->setAlignment(Qt::AlignCenter);
            label->installEventFilter(this);
            m_dots[n - 1] = label;
            row->addWidget(label);
        }
    }
    row->addStretch(1);

    // As high as a one-line edit, as wide as the four fields and the dots need.
    int width = 2 * (m_box->frameWidth() + 1) + 4 * fieldWidth;
    for (const QLabel* label : m_dots)
        width += label->sizeHint().width();
    m_defaultSize = QSize(width, QLineEdit().sizeHint().height());
    setMinimumWidth(width);
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, &CEditIPAddr::focusChanged);
}

CEditIPAddr::~CEditIPAddr() {
    // The fields are destroyed after this body, and the focus leaves them then: by that time this
    // object is no CEditIPAddr any more, so it must hear no more of the application's focus changes.
    disconnect(m_focusWatch);
}

QLineEdit* CEditIPAddr::field(int n) const {
    return n >= 1 && n <= 4 ? m_fields[n - 1] : nullptr;
}

QLabel* CEditIPAddr::dot(int k) const {
    return k >= 1 && k <= 3 ? m_dots[k - 1] : nullptr;
}

QSize CEditIPAddr::sizeHint() const {
    return m_defaultSize;
}

QString CEditIPAddr::Text() {
    bool allEmpty = true;
    for (const QLineEdit* field : m_fields)
        allEmpty = allEmpty && field->text().isEmpty();
    if (allEmpty)
        return {};

    QScopedValueRollback guard(m_settingFields, true);
    QStringList numbers;
    for (QLineEdit* field : m_fields) {
        QString shaped = field->text();
        if (shaped.isEmpty())
            shaped = QStringLiteral("0");
        else if (!m_acceptOctal)
            shaped = QString::number(shaped.toInt());
        if (shaped != field->text())
            field->setText(shaped);
        numbers << shaped;
    }
    return numbers.join(QLatin1Char('.'));
}

void CEditIPAddr::SetText(const QString& value) {
    QScopedValueRollback guard(m_settingFields, true);
    if (value.isEmpty()) {
        for (QLineEdit* field : m_fields)
            field->clear();
        return;
    }
    // Whatever the rules found wrong, the writer learns only that the text was bad.
    bool valid = true;
    try {
        ValidateIPString(value);
    } catch (const KivroError&) {
        valid = false;
    }
    KIVRO_ASSERT(valid, QStringLiteral("Bad IP address string given to component"), Unit);

    for (int n = 1; n <= 4; ++n)
        m_fields[n - 1]->setText(QString::number(GetIPTriplet(value, n)));
    m_fields[0]->selectAll();
}

bool CEditIPAddr::fieldKeyPress(IPAddrField* field, QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers();

    // A modifier on its own neither moves nor blocks anything.
    if (key == Qt::Key_Shift || key == Qt::Key_Control)
        return false;

    // The keypad's digits arrive as digit keys already; its decimal key (a comma on some layouts)
    // is the period.
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    const bool digit = key >= Qt::Key_0 && key <= Qt::Key_9;
    const bool period = key == Qt::Key_Period || (keypad && key == Qt::Key_Comma);

    const int n = field->number();
    const int caret = field->cursorPosition();
    const bool atStart = caret == 0;
    const bool atEnd = caret == field->text().size();

    if (key == Qt::Key_Right && n <= 3 && atEnd) {
        focusField(n + 1, Caret::Start);
        return true;
    }
    if (key == Qt::Key_Left && n >= 2 && atStart) {
        focusField(n - 1, Caret::End);
        return true;
    }
    if (key == Qt::Key_Backspace && n >= 2 && atStart) {
        QLineEdit* previous = m_fields[n - 2];
        previous->setFocus(Qt::OtherFocusReason);
        if (!previous->text().isEmpty())
            previous->setText(previous->text().chopped(1));
        previous->setCursorPosition(int(previous->text().size()));
        return true;
    }
    if ((period || key == Qt::Key_Space) && n <= 3 && !field->text().isEmpty()) {
        QLineEdit* next = m_fields[n];
        next->setFocus(Qt::OtherFocusReason);
        next->selectAll();
        return true;
    }

    // Only plain digits, Backspace and Delete may change a field; a dot or a space only moves on.
    const bool modifierHeld = (modifiers & (Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier)) != 0;
    const bool mouseDown = QApplication::mouseButtons().testFlag(Qt::LeftButton);
    const bool editingKey = digit || key == Qt::Key_Backspace || key == Qt::Key_Delete;
    if (modifierHeld || mouseDown || !editingKey) {
        if (isNavigationKey(key) || event->matches(QKeySequence::Copy) ||
            event->matches(QKeySequence::SelectAll))
            return false;
        // Left to the dialog: Esc and Enter still work there.
        event->ignore();
        return true;
    }
    return false;
}

void CEditIPAddr::fieldTextChanged(int n, const QString& text) {
    QLineEdit* field = m_fields[n - 1];
    if (!text.isEmpty() && text.toInt() > MaxValue) {
        {
            QScopedValueRollback guard(m_settingFields, true);
            field->setText(QString::number(MaxValue));
        }
        field->selectAll();
        m_dialogs.error(this,
                        text + QStringLiteral(" is not a valid entry. Please specify a value between 0 and "
                                              "255 for this field."));
        return;
    }
    if (m_settingFields)
        return;
    if (n <= 3 && text.size() == 3 && field->cursorPosition() == 3)
        focusField(n + 1, Caret::Start);
}

void CEditIPAddr::focusField(int n, Caret caret) {
    QLineEdit* field = m_fields[n - 1];
    field->setFocus(Qt::OtherFocusReason);
    field->setCursorPosition(caret == Caret::Start ? 0 : int(field->text().size()));
}

bool CEditIPAddr::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        for (int k = 1; k <= 3; ++k) {
            if (watched == m_dots[k - 1]) {
                focusField(k, Caret::End);
                return true;
            }
        }
        if (watched == m_box) {
            focusField(4, Caret::End);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CEditIPAddr::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    m_fields[0]->setFocus(event->reason());
    m_fields[0]->selectAll();
}

void CEditIPAddr::focusChanged(QWidget* old, QWidget* now) {
    // Leaving the control shows field 1 selected again, ready for the next visit.
    const bool fromField = std::find(m_fields.begin(), m_fields.end(), old) != m_fields.end();
    if (fromField && now && now != this && !isAncestorOf(now))
        m_fields[0]->selectAll();
}

} // namespace kivro
