#pragma once

#include <QString>
#include <QWidget>
#include <array>

class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;

namespace kivro {

class Dialogs;
class IPAddrField;

// The console's IPv4 address entry: four number fields and three dots in one bordered box.
// Text written into it must pass the strict address rules; text read out of it is normalised.
class CEditIPAddr : public QWidget {
    Q_OBJECT
public:
    // The range check's error box goes through dialogs.
    explicit CEditIPAddr(Dialogs& dialogs, QWidget* parent = nullptr);
    ~CEditIPAddr() override;

    // Empty when all four fields are; otherwise brings each field into shape (empty -> "0", and
    // without AcceptOctal the value without leading zeros) and joins them with dots.
    QString Text();
    // Empty empties the fields. Anything but a valid IP string raises AssertionFailure
    // "Bad IP address string given to component" and leaves the fields as they were.
    void SetText(const QString& value);

    bool AcceptOctal() const { return m_acceptOctal; }
    void SetAcceptOctal(bool on) { m_acceptOctal = on; }

    // Number field n (1..4), dot k (1..3, between field k and k+1) and the box around them.
    QLineEdit* field(int n) const;
    QLabel* dot(int k) const;
    QFrame* box() const { return m_box; }

    QSize sizeHint() const override;

    static constexpr int MaxValue = 255;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    friend class IPAddrField;
    enum class Caret { Start, End };

    // True when the key was dealt with here; false lets the field handle it as usual.
    bool fieldKeyPress(IPAddrField* field, QKeyEvent* event);
    void fieldTextChanged(int n, const QString& text);
    void focusField(int n, Caret caret);
    void focusChanged(QWidget* old, QWidget* now);

    Dialogs& m_dialogs;
    QFrame* m_box;
    std::array<IPAddrField*, 4> m_fields{};
    std::array<QLabel*, 3> m_dots{};
    QSize m_defaultSize;
    bool m_acceptOctal = false;
    // Set while the control itself writes a field: no automatic move to the next one then.
    bool m_settingFields = false;
    QMetaObject::Connection m_focusWatch;
};

} // namespace kivro
