#pragma once

#include "command/ExchangeProgress.h"

#include <QElapsedTimer>
#include <QTextStream>

namespace kivro::ctl {

// One line on a terminal that says how far a power verb has come, written over and over in place; never
// written when stderr is no terminal (piped, redirected) or the verb writes JSON.
class ProgressLine {
public:
    // The line is shown at most this often (and once more at the end, to be taken away).
    static constexpr int UpdateMs = 100;

    ProgressLine(QTextStream& err, bool wanted);
    ~ProgressLine();

    bool shown() const { return m_enabled; }
    void update(const ExchangeProgress& progress);
    // Takes the line away, so that another line can be written where it stood; the next update brings it
    // back.
    void clear();
    // Before a line on stdout: cleared when stdout is the same terminal.
    void beforeOutput();

private:
    QTextStream& m_err;
    const bool m_enabled;
    bool m_onScreen = false;
    QElapsedTimer m_shown;
};

} // namespace kivro::ctl
