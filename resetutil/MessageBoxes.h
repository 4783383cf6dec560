#pragma once

#include <QString>

class QWidget;

namespace kivro::rst {

// Every error box and warning beep of the reset utility goes through here, so tests can read what would
// have been shown instead of blocking on a modal box.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // An error box with one OK button.
    virtual void error(QWidget* parent, const QString& text);
    virtual void beep();
};

} // namespace kivro::rst
