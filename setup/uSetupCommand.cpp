#include "uSetupCommand.h"

#include "uScriptFiles.h"
#include "ufrmMain.h"

#include <Application.h>
#include <Connection.h>
#include <MessageBox.h>
#include <Settings.h>
#include <WriteFile.h>
#include <uSQLTools.h>
#include <uSQLToolsForms.h>
#include <ufrmLogon.h>

#include <QApplication>

#include <cstdio>

namespace {

struct TSetupCommand {
    const char* Word;
    int ArgumentCount; // the command word included
    bool (*Action)(const QStringList& Arguments);
};

bool RunProgressForm(const QString& ConfigFileName, bool CreateDatabase, bool CustomServer) {
    // Freeing the form waits for a run that is still going, so the process never ends in the middle of one.
    TfrmMain form(nullptr, ConfigFileName, CreateDatabase, CustomServer);
    return form.ShowModal() == ui::mrOk;
}

bool ExecuteScript(const QString& FileName) {
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QStringLiteral("Korvellan"), true, false, false);
    if (dialog.ShowModal() != ui::mrOk)
        return false;
    // The version only proves that the connection is open: a database whose version procedures fail still
    // takes the script, a connection whose link is gone does not.
    QString version;
    if (!GetDatabaseVersion(&connection, version) && (!connection.connected() || connection.linkLost()))
        return false;
    return ExecuteScriptFile(&connection, FileName);
}

bool ConfigureWithLogon() {
    // What the dialog hands back is of no use here: the command only prepares the server.
    QString server;
    QString login;
    QString password;
    return ConfigureServerWithLogon(server, login, password);
}

// Encoding shows no window (it runs on build machines); a failure is still said, on standard error.
bool EncodeCommand(const QStringList& Arguments) {
    QString reason;
    if (EncodeScriptFile(Arguments[1], Arguments[2], &reason))
        return true;
    std::fprintf(stderr, "%s: the script \"%s\" could not be encoded into \"%s\": %s\n",
                 qPrintable(QCoreApplication::applicationName()), qPrintable(Arguments[1]),
                 qPrintable(Arguments[2]), qPrintable(reason));
    return false;
}

const TSetupCommand Commands[] = {
    {"configure", 1, [](const QStringList&) { return ConfigureServer(QStringLiteral("(LOCAL)")); }},
    {"customconfigure", 1, [](const QStringList&) { return ConfigureWithLogon(); }},
    {"encode", 3, EncodeCommand},
    {"createdatabase", 2, [](const QStringList& a) { return RunProgressForm(a[1], true, false); }},
    {"customcreatedatabase", 2, [](const QStringList& a) { return RunProgressForm(a[1], true, true); }},
    {"updatedatabase", 2, [](const QStringList& a) { return RunProgressForm(a[1], false, true); }},
    {"execute", 2, [](const QStringList& a) { return ExecuteScript(a[1]); }},
};

const TSetupCommand* FindCommand(const QStringList& Arguments) {
    if (Arguments.isEmpty())
        return nullptr;
    for (const TSetupCommand& command : Commands)
        if (Arguments.first() == QLatin1String(command.Word) && Arguments.size() == command.ArgumentCount)
            return &command;
    return nullptr;
}

// A build machine or a remote shell encodes scripts: that command must not need a display.
bool ShowsWindows(const TSetupCommand* Command) {
    return !Command || qstrcmp(Command->Word, "encode") != 0;
}

void ShowError(const QString& Text) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        ui::messageBox(Text, QCoreApplication::applicationName(), ui::Icon::Error, ui::Buttons::Ok);
    else
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                     Text.toLocal8Bit().constData());
}

} // namespace

int RunSetupArguments(const QStringList& arguments) {
    const TSetupCommand* command = FindCommand(arguments);
    try {
        if (!command) {
            ui::messageBox(QStringLiteral("Hello, World!"), QStringLiteral("Message"), ui::Icon::None,
                           ui::Buttons::Ok);
            return 1;
        }
        return command->Action(arguments) ? 0 : 1;
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowError(QStringLiteral("Unknown error"));
    }
    return 1;
}

int RunSetupCommand(int argc, char** argv) {
    // A file-size limit (ulimit -f) is a write error that the program reports, not a signal that ends it
    // without a word.
    files::reportFileSizeLimitAsWriteError();
    db::removeServerOverrides();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    const bool showsWindows = ShowsWindows(FindCommand(arguments));

    // The settings name the driver library and hold the passwords and the script key: a file that cannot be
    // trusted, or a code page that scripts cannot be read in, ends the program before anything is done.
    try {
        settings::check();
    } catch (const settings::Error& e) {
        std::fprintf(stderr, "kvosql: %s\n", e.what());
        if (showsWindows) {
            const std::unique_ptr<QApplication> application = ui::createGuiApplication(argc, argv);
            ui::messageBox(QString::fromUtf8(e.what()), QString(), ui::Icon::Error, ui::Buttons::Ok);
        }
        return 1;
    }

    if (!showsWindows) {
        QCoreApplication application(argc, argv);
        return RunSetupArguments(arguments);
    }
    const std::unique_ptr<QApplication> application = ui::createGuiApplication(argc, argv);
    return RunSetupArguments(arguments);
}
