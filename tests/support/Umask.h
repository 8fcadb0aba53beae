#pragma once

// Sets the process's umask for as long as the object lives, and puts the one before back, also when a check
// fails and the test function returns early.

#include <sys/stat.h>

class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};
