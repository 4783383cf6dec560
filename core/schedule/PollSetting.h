#pragma once

#include <QDateTime>
#include <QString>

namespace kivro {

// The poll schedule of the settings file (section "Poll", key "Mode"): the position of the ticked item
// of the console's "&Poll" menu, 2 ("Never") to 10 ("Once A Day").
namespace PollSetting {

enum Mode {
    Never = 2,
    Every15 = 3,
    EveryHalf = 4,
    Every1 = 5,
    Every2 = 6,
    Every4 = 7,
    Every8 = 8,
    Every12 = 9,
    Every24 = 10,
};

// A missing file, section or key, or a value that is no number, reads as Never. A number that names
// no setting is returned as it is: it polls never.
int Read(const QString& settingsPath);
// Creates the file and the section when missing; throws KivroError "Unable to write to <file>".
void Write(const QString& settingsPath, int mode);
// True at second 0 of a minute in which the mode polls (local wall clock).
bool IsDue(int mode, const QDateTime& now);

} // namespace PollSetting

} // namespace kivro
