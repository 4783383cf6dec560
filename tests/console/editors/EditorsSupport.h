#pragma once

#include "AssertionLine.h"

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <functional>

namespace kivro::test {

// Runs the actions once the dialog, started with exec() right after this call, is the active
// modal window; a dialog the actions leave open is cancelled, so a failed check cannot hang the test.
inline void whileModal(QDialog* dialog, std::function<void()> actions) {
    QTimer::singleShot(0, dialog, [dialog, actions = std::move(actions)] {
        if (QApplication::activeModalWidget() == dialog && QTest::qWaitForWindowActive(dialog))
            actions();
        else
            QTest::qFail("the dialog is not the active modal window", __FILE__, __LINE__);
        if (dialog->isVisible())
            dialog->reject();
    });
}

} // namespace kivro::test
