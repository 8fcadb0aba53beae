#pragma once

#include <QStringList>

// kvosql's start: the command word and its arguments pick one command; the exit code tells the installer
// whether it succeeded (0) or not (1). Only "encode" runs without a display.

// The whole program. Returns the exit code.
int RunSetupCommand(int argc, char** argv);

// Runs the command of `arguments` (those after the program name) in the application that exists already and
// gives the exit code. An error that escapes the command is shown and gives 1.
int RunSetupArguments(const QStringList& arguments);
