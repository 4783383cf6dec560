#pragma once

#include "platform/Context.h"
#include "platform/SaveWhole.h"
#include "store/HistoryQuery.h"

#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace kivro {

class HistoryModel;

// "Tools" > "History…": the record of exchanges with devices, newest first, with filters and an export
// to CSV. It reads the rows the view shows and no more; while it is visible it looks for new rows every
// few seconds with one lookup of the highest Id.
class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int NewerCheckMs = 2000;
    // Rows written per turn of the event loop while exporting, so that the channel keeps working.
    static constexpr int ExportPageRows = 2000;
    // The typed name applies once the typing pauses this long.
    static constexpr int NameTypedMs = 300;

    explicit HistoryWindow(Context& ctx, QWidget* parent = nullptr);
    ~HistoryWindow() override;

    HistoryModel& model() { return *m_model; }

    QLineEdit* NameEdit;
    QCheckBox* SinceCheck;
    QDateTimeEdit* SinceEdit;
    QCheckBox* UntilCheck;
    QDateTimeEdit* UntilEdit;
    QComboBox* SourceBox;
    QComboBox* OutcomeBox;
    QCheckBox* EveryRequeryCheck;
    QTimer* NameTyped;
    QPushButton* RefreshBTN;
    QPushButton* ExportBTN;
    QLabel* Notice;
    QTableView* HistoryView;
    QTimer* NewerCheck;

public slots:
    // Reads the filter widgets and shows the rows they select.
    void applyFilter();
    void RefreshBTNClick();
    void ExportBTNClick();
    void NewerCheckTimer();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildBody();
    HistoryFilter filterFromWidgets() const;
    void showCount();
    void exportPage();
    void endExport(bool ok);

    Context& m_ctx;
    HistoryModel* m_model;
    // The export under way: its own query over the filter shown when it began.
    std::unique_ptr<HistoryQuery> m_exportQuery;
    std::unique_ptr<WholeFile> m_exportFile;
    qint64 m_exported = 0;
};

} // namespace kivro
