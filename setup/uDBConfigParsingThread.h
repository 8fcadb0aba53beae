#pragma once

#include <QString>
#include <QThread>

#include <functional>
#include <optional>

namespace db {
class Connection;
} // namespace db

// What a create or update run asks of the window that shows its progress. The run calls these from its worker
// thread only through the hand-over to the UI thread (ui::runOnUiThread), so an implementation may touch
// windows freely.
class TSetupProgress {
public:
    virtual ~TSetupProgress() = default;

    // Adds the text as new lines, one per piece between CR LF pairs.
    virtual void AddLine(const QString& AText) = 0;
    // Appends the text to the last line; nothing when there is no line.
    virtual void AppendToLastLine(const QString& AText) = 0;
    // The logon dialog of an update run, which opens Connection itself; True when it closed with OK.
    virtual bool LogonToServer(db::Connection* Connection) = 0;
};

// The worker of kvosql's create and update runs: it creates the Korvellan database, or updates it, from a
// database configuration file, reporting each step to its progress window. It starts as soon as it is made
// and does not delete itself; its owner waits for it before releasing it.
class TDBConfigParsingThread : public QThread {
    Q_OBJECT
public:
    TDBConfigParsingThread(TSetupProgress* AForm, const QString& AConfigFileName, bool ACreateDatabase,
                           bool ACustomServer);
    ~TDBConfigParsingThread() override;

    // The run's outcome; read only after the run has ended.
    bool Result() const { return FResult; }

    // The completion notification: called on the UI thread, from its event loop, once the run has ended.
    // Set and cleared on the UI thread; the handler in place when the notification arrives is the one called,
    // so it may be set after the worker has started.
    using TNotifyEvent = std::function<void(TDBConfigParsingThread* Sender)>;
    void SetOnTerminate(TNotifyEvent Handler) { FOnTerminate = std::move(Handler); }

    // Asks the window to append " Выполнено" or " Ошибка" to its last line.
    void ReportResult(bool ASuccess);

protected:
    void run() override;

private:
    void Execute();
    void RunSteps(db::Connection& Connection);
    void AddLine(const QString& AText);
    void ShowInstallError(const QString& AText);

    TSetupProgress* FForm; // not owned
    QString FConfigFileName;
    bool FCreateDatabase;
    bool FCustomServer;
    bool FResult = false;
    TNotifyEvent FOnTerminate;
};

// ADefault when AValue is absent (a missing attribute), else AValue; an empty text counts as present.
QString NullToDefault(const std::optional<QString>& AValue, const QString& ADefault);

// The system's temporary folder with its separator at the end.
QString GetTempDirectory();

// "Path" followed directly by "FileName", as the configuration file is written for Windows: every "\" of the
// joined path is taken as a folder separator.
QString JoinConfigPath(const QString& Path, const QString& FileName);
