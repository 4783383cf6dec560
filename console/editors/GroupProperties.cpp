#include "GroupProperties.h"

#include "platform/Dialogs.h"
#include "platform/NameOrder.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/InputRules.h"
#include "store/TableHandle.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace kivro {

namespace {
constexpr int IndexRole = Qt::UserRole;

// Devices read from the table, made into items in the lists' order (the main list's): sorted by name
// before any item exists, so that the sort compares plain texts.
QList<QListWidgetItem*> sortedItems(QList<std::pair<QString, quint16>> devices) {
    NameOrder().sort(devices, [](const auto& device) -> const QString& { return device.first; });
    QList<QListWidgetItem*> items;
    items.reserve(devices.size());
    for (const auto& [name, index] : std::as_const(devices))
        items.append(TGroupPropFRM::deviceItem(name, index));
    return items;
}
} // namespace

TGroupPropFRM::TGroupPropFRM(Context& ctx, GroupTableAccess& tables, QWidget* parent)
    : QDialog(parent), m_ctx(ctx), m_tables(tables) {
    setWindowTitle(QStringLiteral("Group Properties"));
    // Modal for the console's own windows only: a connection-failure notice stays within reach.
    setWindowModality(Qt::WindowModal);

    Label1 = new QLabel(QStringLiteral("Name:"), this);
    GroupName = new QLineEdit(this);
    GroupName->setMaxLength(MaxNameLength);

    Label2 = new QLabel(QStringLiteral("Kivros"), this);
    SourceList = new QListWidget(this);
    Label3 = new QLabel(QStringLiteral("Group Members"), this);
    GroupList = new QListWidget(this);
    // The lists keep themselves sorted (addSorted): a fleet of many thousand devices goes in with one
    // sort, not one sorted insertion each. Rows are all one height, so none is measured on its own.
    for (QListWidget* list : {SourceList, GroupList}) {
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list->setUniformItemSizes(true);
    }

    Button1 = new QPushButton(QStringLiteral("Add ->"), this);
    Button2 = new QPushButton(QStringLiteral("<- Remove"), this);
    Button3 = new QPushButton(QStringLiteral("Ok"), this);
    Button4 = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* button : {Button1, Button2, Button3, Button4})
        button->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TGroupPropFRM::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TGroupPropFRM::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TGroupPropFRM::Button3Click);
    // Esc lands here too (QDialog rejects on Esc).
    connect(Button4, &QPushButton::clicked, this, &QDialog::reject);

    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(Label1);
    nameRow->addWidget(GroupName, 1);

    auto* moveButtons = new QVBoxLayout;
    moveButtons->addStretch(1);
    moveButtons->addWidget(Button1);
    moveButtons->addWidget(Button2);
    moveButtons->addStretch(1);

    auto* lists = new QGridLayout;
    lists->addWidget(Label2, 0, 0);
    lists->addWidget(Label3, 0, 2);
    lists->addWidget(SourceList, 1, 0);
    lists->addLayout(moveButtons, 1, 1);
    lists->addWidget(GroupList, 1, 2);

    auto* closeButtons = new QHBoxLayout;
    closeButtons->addStretch(1);
    closeButtons->addWidget(Button3);
    closeButtons->addWidget(Button4);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(nameRow);
    layout->addLayout(lists, 1);
    layout->addLayout(closeButtons);

    setTabOrder(GroupName, SourceList);
    setTabOrder(SourceList, GroupList);
    setTabOrder(GroupList, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);
    setTabOrder(Button3, Button4);
}

quint16 TGroupPropFRM::itemIndex(const QListWidgetItem* item) {
    return quint16(item->data(IndexRole).toUInt());
}

QListWidgetItem* TGroupPropFRM::deviceItem(const QString& name, quint16 index) {
    auto* item = new QListWidgetItem(name);
    item->setData(IndexRole, index);
    return item;
}

// The list's own items are taken out from the end (no shifting), merged with the new ones (already in
// sorted order), and appended again; the selection among the list's own items is kept.
void TGroupPropFRM::addSorted(QListWidget* list, const QList<QListWidgetItem*>& items) {
    if (items.isEmpty())
        return;
    const qsizetype own = list->count();
    QList<QListWidgetItem*> present(own);
    QList<bool> selected(own);
    for (qsizetype i = own - 1; i >= 0; --i) {
        selected[i] = list->item(int(i))->isSelected();
        present[i] = list->takeItem(int(i));
    }
    const NameOrder order;
    QList<QListWidgetItem*> merged;
    QList<bool> keepSelected;
    merged.reserve(own + items.size());
    keepSelected.reserve(own + items.size());
    qsizetype a = 0;
    qsizetype b = 0;
    while (a < own || b < items.size()) {
        // Equal texts: the list's own item first, as a sorted insertion would place the new one after it.
        if (b >= items.size() || (a < own && !order.less(items.at(b)->text(), present.at(a)->text()))) {
            merged.append(present.at(a));
            keepSelected.append(selected.at(a));
            ++a;
        } else {
            merged.append(items.at(b));
            keepSelected.append(false);
            ++b;
        }
    }
    for (QListWidgetItem* item : std::as_const(merged))
        list->addItem(item);
    QItemSelection selection;
    for (qsizetype i = 0; i < merged.size(); ++i) {
        if (!keepSelected.at(i))
            continue;
        qsizetype end = i;
        while (end + 1 < merged.size() && keepSelected.at(end + 1))
            ++end;
        selection.select(list->model()->index(int(i), 0), list->model()->index(int(end), 0));
        i = end;
    }
    if (!selection.isEmpty())
        list->selectionModel()->select(selection, QItemSelectionModel::Select);
}

void TGroupPropFRM::LoadGroup(quint16 index) {
    EditedIndex = index;
    NewGroup = false;

    TableHandle& master = m_tables.masterTable();
    OpenByIndex(master, index);
    auto closeMaster = qScopeGuard([&] { CloseFiltered(master); });
    if (!master.isEmpty())
        GroupName->setText(master.asString(QStringLiteral("Name")));
    else
        GroupName->clear();

    m_tables.OpenGroupMembers(index);
    auto closeMembers = qScopeGuard([&] { m_tables.CloseGroupMembers(); });
    TableHandle& group = m_tables.groupTable();
    QList<quint16> members;
    for (group.first(); !group.eof(); group.next())
        members.append(quint16(group.asInt(QStringLiteral("Index"))));
    // The members' names in one pass, each then found by its Index.
    master.openKeys(members, {QStringLiteral("Name")});
    QList<std::pair<QString, quint16>> found;
    for (quint16 member : std::as_const(members)) {
        // A membership whose device has gone is left out; the next save drops it for good.
        if (master.locate(QStringLiteral("Index"), member))
            found.append({master.asString(QStringLiteral("Name")), member});
    }
    addSorted(GroupList, sortedItems(std::move(found)));
}

void TGroupPropFRM::FormShow() {
    if (NewGroup)
        GroupName->clear();
    FillDeviceList();
}

void TGroupPropFRM::FillDeviceList() {
    TableHandle& master = m_tables.masterTable();
    master.setFilter(QStringLiteral("Group=False"));
    master.setFiltered(true);
    // The main window's handle is left as it was found: unfiltered and closed.
    auto release = qScopeGuard([&] { CloseFiltered(master); });
    master.open({QStringLiteral("Name")});
    // Kept out by name, not by Index: two devices of one name are both kept out. The members' names
    // are looked up in a set, not by a walk through GroupList for every device.
    QSet<QString> memberNames;
    memberNames.reserve(GroupList->count());
    for (int i = 0; i < GroupList->count(); ++i)
        memberNames.insert(GroupList->item(i)->text());
    QList<std::pair<QString, quint16>> devices;
    devices.reserve(master.rowCount());
    for (master.first(); !master.eof(); master.next()) {
        QString name = master.asString(QStringLiteral("Name"));
        if (!memberNames.contains(name))
            devices.append({std::move(name), quint16(master.asInt(QStringLiteral("Index")))});
    }
    // The handle's rows go before the list's items are made.
    CloseFiltered(master);
    addSorted(SourceList, sortedItems(std::move(devices)));
}

bool TGroupPropFRM::ListHasName(const QListWidget* list, const QString& name) {
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->text() == name)
            return true;
    }
    return false;
}

// Every item of the from-list is taken out from the end (no shifting) and the ones not selected go back
// in their order; the selected ones go to the to-list in one sorted merge.
void TGroupPropFRM::MoveSelected(QListWidget* from, QListWidget* to) {
    const QModelIndexList chosen = from->selectionModel()->selectedIndexes();
    if (chosen.isEmpty())
        return;
    const int count = from->count();
    QList<bool> selected(count, false);
    for (const QModelIndex& index : chosen)
        selected[index.row()] = true;
    from->clearSelection();
    QList<QListWidgetItem*> staying;
    QList<QListWidgetItem*> moving;
    for (int i = count - 1; i >= 0; --i) {
        QListWidgetItem* item = from->takeItem(i);
        (selected.at(i) ? moving : staying).append(item);
    }
    // Both were gathered from the end of a sorted list: reversed, they are in its order again.
    std::reverse(staying.begin(), staying.end());
    std::reverse(moving.begin(), moving.end());
    for (QListWidgetItem* item : std::as_const(staying))
        from->addItem(item);
    addSorted(to, moving);
}

void TGroupPropFRM::FreeListItems(QListWidget* list) {
    list->clear();
}

void TGroupPropFRM::FormClose() {
    FreeListItems(SourceList);
    FreeListItems(GroupList);
}

void TGroupPropFRM::Button1Click() {
    MoveSelected(SourceList, GroupList);
}

void TGroupPropFRM::Button2Click() {
    MoveSelected(GroupList, SourceList);
}

QString TGroupPropFRM::firstFault() {
    if (const QString fault = NameFault(GroupName->text(), NameRole::Group); !fault.isEmpty())
        return fault;
    if (GroupList->count() == 0)
        return QStringLiteral("There are no Kivros in the group");
    if (NewGroup && NameInUse(m_tables.masterTable(), GroupName->text()))
        return QStringLiteral("Name already in use \"") + GroupName->text() + QLatin1Char('"');
    return {};
}

void TGroupPropFRM::Button3Click() {
    const QString fault = firstFault();
    if (!fault.isEmpty()) {
        m_ctx.dialogs.refuse(this, fault);
        return;
    }

    TableHandle& master = m_tables.masterTable();
    TableHandle& group = m_tables.groupTable();
    auto release = qScopeGuard([&] {
        CloseFiltered(group);
        CloseFiltered(master);
    });

    if (NewGroup)
        master.openForAppend();
    else
        OpenByIndex(master, EditedIndex);
    if (!NewGroup && master.isEmpty()) {
        m_ctx.dialogs.refuse(this, QStringLiteral("Could Not Locate the Group in the Database"));
        return;
    }

    // The group row and its whole membership go in together: a failure part-way leaves the
    // group as it was, not with half its members.
    Database::Transaction transaction(m_ctx.db);
    if (NewGroup)
        master.append();
    else
        master.edit();
    master.setField(QStringLiteral("Name"), GroupName->text());
    master.setField(QStringLiteral("Group"), true);
    master.post();
    master.flush();
    const quint16 groupIndex = quint16(master.asInt(QStringLiteral("Index")));

    if (!NewGroup) {
        m_tables.OpenGroupMembers(EditedIndex);
        while (group.rowCount() > 0) {
            group.first();
            group.deleteRow();
        }
        m_tables.CloseGroupMembers();
    }

    CloseFiltered(group);
    group.openForAppend();
    for (int i = 0; i < GroupList->count(); ++i) {
        group.append();
        group.setField(QStringLiteral("GroupIndex"), groupIndex);
        group.setField(QStringLiteral("Index"), itemIndex(GroupList->item(i)));
        group.post();
        group.flush();
    }
    transaction.commit();
    release.dismiss();
    CloseFiltered(group);
    CloseFiltered(master);
    accept();
}

void TGroupPropFRM::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
        // The dialog is reused: each opening starts at the name, not where the last one ended (Ok).
        GroupName->setFocus(Qt::OtherFocusReason);
    }
}

void TGroupPropFRM::done(int result) {
    FormClose();
    QDialog::done(result);
}

} // namespace kivro
