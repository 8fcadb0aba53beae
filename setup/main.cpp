/*
 * Passes the arguments to RunSetupCommand; its result becomes the exit code.
 */
#include "uSetupCommand.h"

int main(int argc, char** argv) {
    return RunSetupCommand(argc, argv);
}
