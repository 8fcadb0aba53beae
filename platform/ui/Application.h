#pragma once

#include <memory>

class QApplication;
class QWidget;

namespace ui {

// The application object of a program that shows windows. Where no display can be opened (a server's shell, a
// scheduled job) it says so on standard error and ends the process with exit code 1, where Qt would abort.
// Before any window is made, Qt's own texts (the buttons of message boxes, the file dialogs) are put into the
// user's language, as the system's own boxes are on Windows; the programs' texts are shown as written.
std::unique_ptr<QApplication> createGuiApplication(int& argc, char** argv);

// The application's main form: a window without an owner form is placed over it while it is shown. None until
// a program names one; the form's end ends it.
void setMainForm(QWidget* form);
QWidget* mainForm();

} // namespace ui
