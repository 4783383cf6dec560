#include "ProgressLine.h"

#include <unistd.h>

namespace kivro::ctl {

ProgressLine::ProgressLine(QTextStream& err, bool wanted)
    : m_err(err), m_enabled(wanted && ::isatty(STDERR_FILENO)) {}

ProgressLine::~ProgressLine() {
    clear();
}

void ProgressLine::update(const ExchangeProgress& progress) {
    if (!m_enabled)
        return;
    if (!progress.finished() && m_shown.isValid() && !m_shown.hasExpired(UpdateMs))
        return;
    m_shown.start();
    // Back to the start of the line and over what stood there.
    m_err << "\r\033[K" << progress.text() << Qt::flush;
    m_onScreen = true;
}

void ProgressLine::beforeOutput() {
    if (m_onScreen && ::isatty(STDOUT_FILENO))
        clear();
}

void ProgressLine::clear() {
    if (!m_onScreen)
        return;
    m_err << "\r\033[K" << Qt::flush;
    m_onScreen = false;
    m_shown.invalidate();
}

} // namespace kivro::ctl
