#pragma once

#include "platform/Context.h"
#include "store/InputRules.h"
#include "store/TableHandle.h"

#include <QDialog>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QCheckBox;
class QPushButton;

namespace kivro {

class CEditIPAddr;

// The device dialog: name, address, port and password of one device, new or edited.
// Created once and reused; the opener calls ClearFields or LoadDevice before each showing.
class TItemPropFRM : public QDialog {
    Q_OBJECT
public:
    explicit TItemPropFRM(Context& ctx, QWidget* parent = nullptr);

    // Empty fields, port "80".
    void ClearFields();
    // Fills the fields from the row with that Index. False, after telling the operator, when the
    // row is gone or its stored address is malformed; the dialog must not be shown then.
    bool LoadDevice(quint16 index);

    // True while adding a device, false while editing the one LoadDevice found.
    bool NewDevice = true;

    QLabel* Label1;
    QLineEdit* KivroName;
    QLabel* Label2;
    CEditIPAddr* IPAddress;
    QLabel* Label3;
    QLineEdit* Port;
    QLabel* Label4;
    QLineEdit* PasswordEdit;
    QCheckBox* ProtectedBox;
    QPushButton* Button1;
    QPushButton* Button2;
    TableHandle MasterTable;

    static constexpr int MaxNameLength = kivro::MaxNameLength;
    static constexpr int MaxPortLength = 5;
    static constexpr int MaxPasswordLength = kivro::MaxPasswordLength;

public slots:
    // Ok: the checks, then the save.
    void Button1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // True when the key was discarded.
    bool PortKeyPress(QKeyEvent* event);
    // The first failing input check, or an empty text when all pass.
    QString firstFault();
    void save();

    Context& m_ctx;
    quint16 m_loadedIndex = 0;
};

} // namespace kivro
