#pragma once

#include "platform/Context.h"
#include "store/InputRules.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace kivro {

class TableHandle;

// What the group dialog needs of the main window: its own handles on Master and Group, and the
// way it filters Group on one group's memberships.
class GroupTableAccess {
public:
    virtual TableHandle& masterTable() = 0;
    virtual TableHandle& groupTable() = 0;
    // groupTable() sees exactly the membership rows of that group.
    virtual void OpenGroupMembers(quint16 index) = 0;
    // Clears that filter and closes groupTable().
    virtual void CloseGroupMembers() = 0;

protected:
    ~GroupTableAccess() = default;
};

// The group dialog: a group's name and which devices belong to it, new or edited.
// Created once and reused; the opener sets NewGroup or calls LoadGroup before each showing.
class TGroupPropFRM : public QDialog {
    Q_OBJECT
public:
    TGroupPropFRM(Context& ctx, GroupTableAccess& tables, QWidget* parent = nullptr);

    // Edit mode for the group with that Index: its name and its members.
    void LoadGroup(quint16 index);
    // Runs when the dialog is shown.
    void FormShow();
    // Every device whose name is not in GroupList goes into SourceList.
    void FillDeviceList();
    // Runs whenever the dialog closes, whatever the result: both lists end up empty.
    void FormClose();

    // Exact comparison: letter case counts.
    static bool ListHasName(const QListWidget* list, const QString& name);
    static void MoveSelected(QListWidget* from, QListWidget* to);
    static void FreeListItems(QListWidget* list);
    // The device Index an item of either list carries.
    static quint16 itemIndex(const QListWidgetItem* item);
    // An item of either list for that device.
    static QListWidgetItem* deviceItem(const QString& name, quint16 index);

    bool NewGroup = true;
    quint16 EditedIndex = 0;

    QLabel* Label1;
    QLineEdit* GroupName;
    QLabel* Label2;
    QListWidget* SourceList;
    QLabel* Label3;
    QListWidget* GroupList;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;

    static constexpr int MaxNameLength = kivro::MaxNameLength;

public slots:
    void Button1Click(); // Add ->
    void Button2Click(); // <- Remove
    void Button3Click(); // Ok

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The first failing input check, or an empty text when all pass.
    QString firstFault();
    // Puts the items, given in sorted order, into the list in sorted position, all in one pass.
    static void addSorted(QListWidget* list, const QList<QListWidgetItem*>& items);

    Context& m_ctx;
    GroupTableAccess& m_tables;
};

} // namespace kivro
