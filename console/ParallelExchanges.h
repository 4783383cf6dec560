#pragma once

#include <QDialog>

class QSpinBox;

namespace kivro {

// Poll > Parallel Exchanges…: how many exchanges run at once (to different devices) and how far apart
// the commands that switch devices on start when more than one does. Both are kept in the settings file.
class ParallelExchangesDialog : public QDialog {
    Q_OBJECT
public:
    ParallelExchangesDialog(int parallel, int spacingMs, QWidget* parent = nullptr);

    int parallel() const;
    int spacingMs() const;

    QSpinBox* ParallelEdit;
    QSpinBox* SpacingEdit;
};

} // namespace kivro
