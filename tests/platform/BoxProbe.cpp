// Started by tst_messagebox with the environment of a user: starts as both programs do, shows a message box
// or the file dialog and writes on standard output what the user saw.
//
//   boxprobe box <text> <caption>   a warning box with Yes and No
//   boxprobe file                   the file dialog of a restore
#include "BoxLines.h"

#include <Application.h>
#include <MessageBox.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QTimer>

#include <memory>

namespace {

QTextStream out(stdout);

void reportBox() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
        out << "no box\n";
        QApplication::exit(2);
        return;
    }
    out << "caption " << box->windowTitle() << '\n';
    for (QAbstractButton* button : box->buttons())
        out << "button " << button->text() << '\n';
    out << "lines " << (boxlines::linesWhole(box) ? "whole" : "broken") << '\n';
    out << "screen " << (boxlines::insideScreen(box) ? "inside" : "outside") << '\n';
    box->buttons().first()->click();
}

void reportFileDialog(QFileDialog* dialog) {
    const auto text = [dialog](const char* name) {
        const auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<none>");
    };
    out << "look-in " << text("lookInLabel") << '\n';
    out << "file-name " << text("fileNameLabel") << '\n';
    if (const auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
        for (QAbstractButton* button : buttons->buttons())
            out << "button " << button->text() << '\n';
    }
    dialog->reject();
}

} // namespace

int main(int argc, char** argv) {
    const std::unique_ptr<QApplication> application = ui::createGuiApplication(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.value(1) == QLatin1String("box") && arguments.size() == 4) {
        QTimer::singleShot(0, reportBox);
        ui::messageBox(arguments[2], arguments[3], ui::Icon::Warning, ui::Buttons::YesNo);
        return 0;
    }
    if (arguments.value(1) == QLatin1String("file")) {
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile);
        QTimer::singleShot(0, &dialog, [&dialog] { reportFileDialog(&dialog); });
        dialog.exec();
        return 0;
    }
    out << "usage: boxprobe box <text> <caption> | boxprobe file\n";
    return 2;
}
