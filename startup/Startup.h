#pragma once

#include <optional>

namespace kivro::startup {

// What a program says about itself on the command line.
struct ProgramText {
    const char* name; // as the user types it
    const char* help; // the whole --help text, ending in a newline
};

// The version of this build, as --version and the package show it.
const char* version();

// The first thing a desktop program does, before Qt is touched: answers --help and --version and refuses,
// in one line, to start without a display (Qt would abort). Neither needs a display or the data folder.
// Returns the exit code when the program is to stop here; every other argument is left to the program.
std::optional<int> answerBeforeQt(const ProgramText& program, int argc, char** argv);

} // namespace kivro::startup
