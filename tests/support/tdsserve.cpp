// Runs the TDS test server on its own, for trying the built programs by hand: every logon is accepted, every
// statement succeeds, and each request is printed as it arrives.
//
//   tdsserve [--port N] [seconds [version]]
//
// seconds: how long it runs (default 600; it stops by itself then); version: the Korvellan database version
// it answers (RegistrySelectByKey 'BaseVersion'), none when left out; --port: the port to listen on (1433 to
// stand in for the server of this machine), a free one when left out.
//
// It listens on 127.0.0.1 only and prints the server name to give the programs ("127.0.0.1,<port>").

#include "TdsTestServer.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    bool ok = true;
    int port = 0;
    if (arguments.size() >= 2 && arguments[0] == QLatin1String("--port")) {
        port = arguments[1].toInt(&ok);
        ok = ok && port > 0 && port <= 65535;
        arguments = arguments.mid(2);
    }
    const int seconds = ok && !arguments.isEmpty() ? arguments[0].toInt(&ok) : 600;
    if (!ok || seconds <= 0 || arguments.size() > 2) {
        std::fprintf(stderr, "usage: tdsserve [--port N] [seconds [version]]\n");
        return 1;
    }
    std::unique_ptr<tdstest::TdsTestServer> listening;
    try {
        listening = std::make_unique<tdstest::TdsTestServer>(quint16(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    tdstest::TdsTestServer& server = *listening;
    // The login repair asks the product version; answer as SQL Server 2005 does.
    server.addRule(
        QStringLiteral("exec master\\.\\.xp_msver ProductVersion"),
        tdstest::Reply::rows({{QStringLiteral("Index"), tdstest::Column::Int},
                              {QStringLiteral("Name"), tdstest::Column::NVarChar},
                              {QStringLiteral("Internal_Value"), tdstest::Column::Int},
                              {QStringLiteral("Character_Value"), tdstest::Column::NVarChar}},
                             {{2, QStringLiteral("ProductVersion"), 0, QStringLiteral("9.00.5000.00")}}));
    if (arguments.size() > 1)
        server.addRule(
            QStringLiteral("exec RegistrySelectByKey 'BaseVersion'"),
            tdstest::Reply::rows({{QStringLiteral("value"), tdstest::Column::NVarChar}}, {{arguments[1]}}));
    std::printf("%s\n", server.serverName().toLocal8Bit().constData());
    std::fflush(stdout);
    qsizetype printed = 0;
    for (int tick = 0; tick < seconds * 5; ++tick) {
        QThread::msleep(200);
        const QList<tdstest::Batch> batches = server.batches();
        for (; printed < batches.size(); ++printed) {
            const tdstest::Batch& b = batches[printed];
            std::printf("--- %s%s [%s]\n%s\n", b.rpc ? "rpc " : "", b.procedure.toLocal8Bit().constData(),
                        b.user.toLocal8Bit().constData(), b.text.toLocal8Bit().constData());
        }
        std::fflush(stdout);
    }
    return 0;
}
