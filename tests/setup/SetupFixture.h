#pragma once

// What the kvosql tests share: a TDS test server that keeps the database version the way the product's
// scripts do, encoded scripts written by kvosql's own encoder, and database configuration files.
#include <TdsTestServer.h>
#include <uScriptFiles.h>
#include <ufrmMain.h>

#include <QDeadlineTimer>
#include <QPlainTextEdit>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWaitCondition>

#include <memory>
#include <optional>

namespace setuptest {

// The database version as the server keeps it: "exec RegistrySelectByKey 'BaseVersion'" reads it and a batch
// "exec SetVersion '<v>'" (the test scripts' way to leave the next version) writes it.
class VersionedServer {
public:
    explicit VersionedServer(const QString& version) : state_(std::make_shared<State>()) {
        state_->version = version;
        const std::shared_ptr<State> state = state_;
        server.addRule("exec RegistrySelectByKey 'BaseVersion'", [state](const tdstest::Batch&) {
            QMutexLocker lock(&state->mutex);
            if (state->version == state->oddVersion)
                return state->oddByKey;
            tdstest::Reply reply =
                tdstest::Reply::rows({{"value", tdstest::Column::NVarChar}}, {{state->version}});
            if (state->heldVersion && state->version == *state->heldVersion)
                state->released.wait(&state->mutex, QDeadlineTimer(MaxHoldMs));
            return reply;
        });
        // Asked only when the first procedure gives no version; as a procedure that selects nothing.
        server.addRule("exec RegistrySelect 'BaseVersion'", [state](const tdstest::Batch&) {
            QMutexLocker lock(&state->mutex);
            return state->version == state->oddVersion ? state->oddSelect : tdstest::Reply::ok();
        });
        server.addRule("exec SetVersion '([^']*)'\\s*", [state](const tdstest::Batch& batch) {
            static const QRegularExpression pattern("exec SetVersion '([^']*)'");
            QMutexLocker lock(&state->mutex);
            state->version = pattern.match(batch.text).captured(1);
            return tdstest::Reply::ok();
        });
    }

    QString version() const {
        QMutexLocker lock(&state_->mutex);
        return state_->version;
    }

    ~VersionedServer() { releaseRead(); }

    // Reading the version waits while it is `version`, until releaseRead(); for a minute at most, so that a
    // test that fails first cannot hang the server.
    void holdRead(const QString& version) {
        QMutexLocker lock(&state_->mutex);
        state_->heldVersion = version;
    }
    void releaseRead() {
        QMutexLocker lock(&state_->mutex);
        state_->heldVersion.reset();
        state_->released.wakeAll();
    }

    // While the version is `version`, the two version procedures answer `byKey` and `select` instead.
    void setVersionAnswers(const QString& version, const tdstest::Reply& byKey,
                           const tdstest::Reply& select) {
        QMutexLocker lock(&state_->mutex);
        state_->oddVersion = version;
        state_->oddByKey = byKey;
        state_->oddSelect = select;
    }

    // The batches that the scripts sent, in order (the test scripts' statements start with "exec Set" or
    // "exec Step").
    QStringList scriptBatches() const {
        QStringList result;
        for (const QString& text : server.batchTexts())
            if (text.startsWith("exec Set") || text.startsWith("exec Step"))
                result.append(text);
        return result;
    }

    tdstest::TdsTestServer server;

private:
    struct State {
        QMutex mutex;
        QString version;
        std::optional<QString> heldVersion;
        QWaitCondition released;
        std::optional<QString> oddVersion;
        tdstest::Reply oddByKey;
        tdstest::Reply oddSelect;
    };
    static constexpr int MaxHoldMs = 60000;
    std::shared_ptr<State> state_;
};

inline bool writeFile(const QString& name, const QByteArray& content) {
    QDir().mkpath(QFileInfo(name).path());
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size() &&
           file.flush();
}

// An encoded script made from plain text by kvosql's encoder.
inline bool writeScript(const QTemporaryDir& dir, const QString& name, const QByteArray& plain) {
    const QString source = dir.filePath("plain/" + name + ".sql");
    return writeFile(source, plain) && QDir().mkpath(dir.filePath("scripts")) &&
           EncodeScriptFile(source, dir.filePath("scripts/" + name));
}

// A script that leaves the version `next` after a statement "exec Step '<name>'".
inline bool writeStepScript(const QTemporaryDir& dir, const QString& name, const QString& next) {
    return writeScript(
        dir, name,
        QString("exec Step '%1'\r\nGO\r\nexec SetVersion '%2'\r\nGO\r\n").arg(name, next).toUtf8());
}

// <Scripts> entry.
inline QString scriptEntry(const QString& file, const QString& version, const QString& description) {
    return QString("<Script FileName=\"%1\" DataBaseVersion=\"%2\" Description=\"%3\"/>")
        .arg(file, version, description);
}

// The progress form's step lines; none for an empty memo.
inline QStringList memoLines(const TfrmMain& form) {
    const QString text = form.memoInfo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

} // namespace setuptest
