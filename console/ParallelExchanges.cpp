#include "ParallelExchanges.h"

#include "command/ExchangeSettings.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kivro {

ParallelExchangesDialog::ParallelExchangesDialog(int parallel, int spacingMs, QWidget* parent)
    : QDialog(parent), ParallelEdit(new QSpinBox(this)), SpacingEdit(new QSpinBox(this)) {
    setObjectName(QStringLiteral("ParallelExchanges"));
    setWindowTitle(QStringLiteral("Parallel Exchanges"));
    ParallelEdit->setObjectName(QStringLiteral("ParallelEdit"));
    ParallelEdit->setRange(1, ExchangeSettings::MaxParallel);
    ParallelEdit->setValue(parallel);
    SpacingEdit->setObjectName(QStringLiteral("SpacingEdit"));
    SpacingEdit->setRange(0, ExchangeSettings::MaxPowerOnSpacingMs);
    SpacingEdit->setSingleStep(50);
    SpacingEdit->setSuffix(QStringLiteral(" ms"));
    SpacingEdit->setValue(spacingMs);

    auto* about = new QLabel(
        QStringLiteral("Devices talked to at once. Each device still takes one request at a time, with "
                       "100 ms between two. 1 is one device after the other."),
        this);
    about->setWordWrap(true);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Exchanges at once:"), ParallelEdit);
    form->addRow(QStringLiteral("&Power ON spacing:"), SpacingEdit);
    auto* spacingAbout = new QLabel(
        QStringLiteral("With more than one at once, Power ON, Reboot, Pulse and Cycle start at least this "
                       "far apart, so that switching many devices on cannot trip a breaker."),
        this);
    spacingAbout->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(about);
    layout->addLayout(form);
    layout->addWidget(spacingAbout);
    layout->addWidget(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 48);
}

int ParallelExchangesDialog::parallel() const {
    return ParallelEdit->value();
}

int ParallelExchangesDialog::spacingMs() const {
    return SpacingEdit->value();
}

} // namespace kivro
