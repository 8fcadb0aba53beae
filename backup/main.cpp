/*
 * Hands the command line to RunBackupUtility and exits with its result.
 */
#include "uBackupUtility.h"

int main(int argc, char** argv) {
    return RunBackupUtility(argc, argv);
}
