#pragma once

#include <memory>

class QApplication;

namespace ui {

// The application object of a program that shows windows. Where no display can be opened (a server's shell, a
// scheduled job) it says so on standard error and ends the process with exit code 1, where Qt would abort.
std::unique_ptr<QApplication> createGuiApplication(int& argc, char** argv);

} // namespace ui
