#pragma once

#include <QString>

namespace kivro {

// How many exchanges run at once and how far apart commands that switch devices on start: section
// [Exchanges] of the settings file, keys Parallel and PowerOnSpacingMs. The console sets them in its Poll
// menu, kivroctl's power verbs take --parallel and --power-on-spacing, the service reads them.
namespace ExchangeSettings {

// 1: the console's one queue, one exchange at a time with its pause after each.
constexpr int DefaultParallel = 1;
constexpr int MaxParallel = 256;
// The rate the one queue gives.
constexpr int DefaultPowerOnSpacingMs = 100;
constexpr int MaxPowerOnSpacingMs = 60000;

// A missing file, section or key, or a value that is no number or out of range, reads as the default.
int ReadParallel(const QString& settingsPath);
int ReadPowerOnSpacingMs(const QString& settingsPath);
// Creates the file and the section when missing; throws KivroError "Unable to write to <file>".
void WriteParallel(const QString& settingsPath, int lanes);
void WritePowerOnSpacingMs(const QString& settingsPath, int ms);

} // namespace ExchangeSettings

} // namespace kivro
