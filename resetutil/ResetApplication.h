#pragma once

#include <QApplication>

namespace kivro::rst {

class MessageBoxes;

// The utility's application object: an error that escapes an event handler is shown in a box, and the
// program goes on.
class ResetApplication : public QApplication {
public:
    ResetApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    void setMessageBoxes(MessageBoxes* boxes) { m_boxes = boxes; }

private:
    MessageBoxes* m_boxes = nullptr;
};

} // namespace kivro::rst
