#include "Application.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace ui {
namespace {

QByteArray programName;

// Qt reports a display it cannot open as a fatal message and aborts; the program ends in an orderly way
// instead.
void refuseWithoutDisplay(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    std::fprintf(stderr,
                 "%s: the window needs a display, but none could be opened (is DISPLAY "
                 "set?)\n",
                 programName.constData());
    std::_Exit(1);
}

} // namespace

std::unique_ptr<QApplication> createGuiApplication(int& argc, char** argv) {
    programName =
        argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toLocal8Bit() : QByteArray();
    const QtMessageHandler previous = qInstallMessageHandler(refuseWithoutDisplay);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    return application;
}

} // namespace ui
