#pragma once

#include "RegularFile.h"

#include <cstring>

namespace files {

// The error for a failed system call, in the system's words.
inline Error systemError(int error) {
    return Error(QString::fromLocal8Bit(std::strerror(error)), error);
}

} // namespace files
