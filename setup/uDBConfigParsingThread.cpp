#include "uDBConfigParsingThread.h"

#include "uScriptFiles.h"

#include <Connection.h>
#include <MessageBox.h>
#include <Settings.h>
#include <UiThread.h>
#include <XmlDocument.h>
#include <uReportManager.h>
#include <uSQLTools.h>
#include <uSQLToolsForms.h>

#include <QDir>
#include <QDomDocument>

#include <stdexcept>

namespace {

const QString InstallErrorCaption = QStringLiteral("Ошибка установки базы данных!");

// A configuration file that cannot be used; the message names the file and what is wrong with it.
class ConfigurationError : public std::runtime_error {
public:
    explicit ConfigurationError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A node that is no element, or an element without the attribute, has no value.
std::optional<QString> Attribute(const QDomNode& Node, const QString& Name) {
    const QDomElement element = Node.toElement();
    if (element.isNull() || !element.hasAttribute(Name))
        return std::nullopt;
    return element.attribute(Name);
}

// `Where` names the node for the message: "the element "Scripts"", "entry 2 of "Reports"".
QString RequiredAttribute(const QString& FileName, const QDomNode& Node, const QString& Name,
                          const QString& Where) {
    if (Node.isNull())
        throw ConfigurationError(
            QStringLiteral("The database configuration file \"%1\": %2 is missing.").arg(FileName, Where));
    if (!Node.isElement())
        throw ConfigurationError(
            QStringLiteral("The database configuration file \"%1\": %2 is not an element.")
                .arg(FileName, Where));
    const std::optional<QString> value = Attribute(Node, Name);
    if (!value)
        throw ConfigurationError(
            QStringLiteral("The database configuration file \"%1\": %2 has no attribute \"%3\".")
                .arg(FileName, Where, Name));
    return *value;
}

QString EntryName(int Index, const QString& ListName) {
    return QStringLiteral("entry %1 of \"%2\"").arg(Index + 1).arg(ListName);
}

// A step whose failure the run passes over (the existence test of a create run, the backup) has not failed
// that way when the link to the server is gone: nothing after it reaches the database, and the run must not
// end as a success. The driver has nothing to say about the link but that a statement failed.
void ThrowIfConnectionLost(const db::Connection& Connection) {
    if (Connection.linkLost())
        throw ESQLServerLinkLost();
}

} // namespace

QString NullToDefault(const std::optional<QString>& AValue, const QString& ADefault) {
    return AValue ? *AValue : ADefault;
}

QString GetTempDirectory() {
    return QDir::tempPath() + QLatin1Char('/');
}

QString JoinConfigPath(const QString& Path, const QString& FileName) {
    QString joined = Path + FileName;
    joined.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return joined;
}

TDBConfigParsingThread::TDBConfigParsingThread(TSetupProgress* AForm, const QString& AConfigFileName,
                                               bool ACreateDatabase, bool ACustomServer)
    : FForm(AForm), FConfigFileName(AConfigFileName), FCreateDatabase(ACreateDatabase),
      FCustomServer(ACustomServer) {
    start();
}

TDBConfigParsingThread::~TDBConfigParsingThread() {
    // The owner waits for the run before releasing it; this only guards against a run cut off mid-way.
    wait();
}

void TDBConfigParsingThread::AddLine(const QString& AText) {
    ui::runOnUiThread([&] { FForm->AddLine(AText); });
}

void TDBConfigParsingThread::ReportResult(bool ASuccess) {
    const QString text = ASuccess ? QStringLiteral(" Выполнено") : QStringLiteral(" Ошибка");
    ui::runOnUiThread([&] { FForm->AppendToLastLine(text); });
}

void TDBConfigParsingThread::ShowInstallError(const QString& AText) {
    ui::messageBox(AText, InstallErrorCaption, ui::Icon::Error, ui::Buttons::Ok);
}

void TDBConfigParsingThread::run() {
    Execute();
    // Posted to this object, which lives on the UI thread: the notification runs there, and is dropped when
    // the owner releases the worker first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (FOnTerminate)
                FOnTerminate(this);
        },
        Qt::QueuedConnection);
}

void TDBConfigParsingThread::Execute() {
    FResult = false;
    try {
        // The connection lives until the run ends, whatever way it ends; the objects that the steps make
        // are released by them before the error handler's box appears.
        db::Connection connection;
        try {
            RunSteps(connection);
        } catch (const std::exception& e) {
            FResult = false;
            ui::messageBox(QString::fromUtf8(e.what()), QString(), ui::Icon::None, ui::Buttons::Ok);
        } catch (...) {
            FResult = false;
            ui::messageBox(QStringLiteral("Unknown error"), QString(), ui::Icon::None, ui::Buttons::Ok);
        }
    } catch (...) {
        // Even the error box failed (the window system is gone); the run has failed all the same, and an
        // exception must not leave the thread.
        FResult = false;
    }
}

void TDBConfigParsingThread::RunSteps(db::Connection& Connection) {
    QStringList messages; // the toolkit's lines; the window shows only the run's own steps
    int errorCode = 0;

    if (FCreateDatabase) {
        QString server;
        QString login = QStringLiteral("sa");
        QString password = settings::string(settings::keys::SaPassword);
        if (!FCustomServer) {
            server = QStringLiteral("(LOCAL)");
            AddLine(QStringLiteral("Запуск и настройка локального SQL-сервера ...\r\n"));
            FResult = ConfigureServer(server);
            ReportResult(FResult);
        }
        if (!FResult) {
            AddLine(QStringLiteral("Запуск и настройка SQL-сервера ...\r\n"));
            FResult = ConfigureServerWithLogon(server, login, password);
            ReportResult(FResult);
        }
        if (FResult) {
            AddLine(QStringLiteral("Connecting to SQLServer ..."));
            FResult =
                ConnectToServer(&Connection, &messages, errorCode, true, server, QString(), login, password);
            ReportResult(FResult);
        }
        if (!FResult)
            return;
    }

    QDomDocument document;
    xml::loadDocument(FConfigFileName, document);
    const QDomElement root = document.documentElement();

    if (!FCreateDatabase) {
        const QDomElement connectionElement = root.firstChildElement(QStringLiteral("Connection"));
        const QString configLogin =
            NullToDefault(Attribute(connectionElement, QStringLiteral("Login")), QString());
        const QString configPassword =
            NullToDefault(Attribute(connectionElement, QStringLiteral("Password")), QString());
        QString server =
            NullToDefault(Attribute(connectionElement, QStringLiteral("Server")), QStringLiteral("(LOCAL)"));
        if (server == QLatin1String("localhost") || server == QLatin1String("127.0.0.1"))
            server = QStringLiteral("(LOCAL)");

        if (!configLogin.isEmpty()) {
            AddLine(QStringLiteral("Подключение к SQL-серверу по-умолчанию ..."));
            FResult = ConnectToServer(&Connection, &messages, errorCode, true, server, QString(), configLogin,
                                      configPassword);
            ReportResult(FResult);
        }
        if (!FResult) {
            AddLine(QStringLiteral("Connecting to SQLServer ..."));
            ui::runOnUiThread([&] { FResult = FForm->LogonToServer(&Connection); });
            ReportResult(FResult);
        }
        if (!FResult)
            return;
    }

    const bool existed = DatabaseExists(&Connection);
    if (!existed)
        ThrowIfConnectionLost(Connection);
    if (FCreateDatabase && existed) {
        ShowInstallError(QStringLiteral("База данных Korvellan уже существует!\r\n"
                                        "Необходимо сначала удалить базу данных Korvellan!"));
        FResult = false;
    }
    if (!FCreateDatabase && !existed) {
        ShowInstallError(QStringLiteral("База данных Korvellan не найдена!\r\n"
                                        "Запустите инсталлятор в режиме \"Главный управляющий компьютер\"!"));
        FResult = false;
    }
    QString version;
    if (!existed) {
        version = QStringLiteral("Create");
    } else if (!GetDatabaseVersion(&Connection, version)) {
        ShowInstallError(QStringLiteral("Невозможно получить версию базы данных Korvellan!"));
        FResult = false;
    }

    if (!FCreateDatabase && FResult) {
        const QString backupPath = GetTempDirectory() + GetBackupFileName();
        AddLine(QStringLiteral("Выполняется резервное копирование базы в файл \r\n   ") + backupPath);
        // A failed backup does not stop the update: the administrator sees it on the line.
        const bool backedUp = BackupDatabase(&Connection, backupPath, messages);
        ReportResult(backedUp);
        if (!backedUp)
            ThrowIfConnectionLost(Connection);
    }

    QString scriptsPath;
    if (FResult) {
        const QDomElement scripts = root.firstChildElement(QStringLiteral("Scripts"));
        scriptsPath = RequiredAttribute(FConfigFileName, scripts, QStringLiteral("Path"),
                                        QStringLiteral("the element \"Scripts\""));
        const QDomNodeList entries = scripts.childNodes();
        for (int i = 0; i < entries.size(); ++i) {
            const QDomNode entry = entries.at(i);
            const QString where = EntryName(i, QStringLiteral("Scripts"));
            const QString fileName =
                RequiredAttribute(FConfigFileName, entry, QStringLiteral("FileName"), where);
            const QString entryVersion =
                RequiredAttribute(FConfigFileName, entry, QStringLiteral("DataBaseVersion"), where);
            const QString description =
                RequiredAttribute(FConfigFileName, entry, QStringLiteral("Description"), where);
            if (entryVersion != version)
                continue;
            AddLine(description);
            if (!ExecuteScriptFile(&Connection, JoinConfigPath(scriptsPath, fileName))) {
                ReportResult(false);
                FResult = false;
                break;
            }
            ReportResult(true);
            if (!GetDatabaseVersion(&Connection, version)) {
                ShowInstallError(QStringLiteral("Невозможно получить версию базы данных Korvellan!"));
                FResult = false;
                break;
            }
        }
    }

    const QDomNodeList reportEntries = root.firstChildElement(QStringLiteral("Reports")).childNodes();
    if (FResult && !reportEntries.isEmpty()) {
        TReportManager importer(&Connection);
        for (int i = 0; i < reportEntries.size(); ++i) {
            const QDomNode entry = reportEntries.at(i);
            const QString where = EntryName(i, QStringLiteral("Reports"));
            const QString fileName =
                RequiredAttribute(FConfigFileName, entry, QStringLiteral("FileName"), where);
            const QString description =
                RequiredAttribute(FConfigFileName, entry, QStringLiteral("Description"), where);
            // Only an update imports report definitions; a create run checks the entries and no more.
            if (!existed)
                continue;
            AddLine(description);
            if (!importer.ImportFromFile(JoinConfigPath(scriptsPath, fileName), pimFromFileForNew, 0)) {
                ReportResult(false);
                FResult = false;
                break;
            }
            ReportResult(true);
        }
    }
}
