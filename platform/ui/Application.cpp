#include "Application.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QWidget>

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

// The locale that messages are shown in, as the C library chooses it.
QString messagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

// The language is the one the user's messages are asked in (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), read from
// the environment, so it does not depend on the locale being installed in the C library. As gettext does, a C
// or POSIX locale keeps English whatever LANGUAGE lists; so does a language that Qt has no translation for.
void translateQtTexts(QApplication& application) {
    const QString locale = messagesLocale();
    if (locale.isEmpty() || locale == QLatin1String("C") || locale.startsWith(QLatin1String("C.")) ||
        locale == QLatin1String("POSIX"))
        return;
    auto* translator = new QTranslator(&application);
    if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

QPointer<QWidget>& theMainForm() {
    static QPointer<QWidget> form;
    return form;
}

} // namespace

std::unique_ptr<QApplication> createGuiApplication(int& argc, char** argv) {
    programName =
        argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toLocal8Bit() : QByteArray();
    const QtMessageHandler previous = qInstallMessageHandler(refuseWithoutDisplay);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    translateQtTexts(*application);
    return application;
}

void setMainForm(QWidget* form) {
    theMainForm() = form;
}

QWidget* mainForm() {
    return theMainForm();
}

} // namespace ui
