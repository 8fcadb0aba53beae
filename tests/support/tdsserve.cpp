// Runs the TDS test server on its own, for trying the built programs by hand: every logon is accepted, every
// statement succeeds, and each request is printed as it arrives.
//
//   tdsserve [seconds [version]]
//
// seconds: how long it runs (default 600; it stops by itself then); version: the Korvellan database version
// it answers (RegistrySelectByKey 'BaseVersion'), none when left out.
//
// It listens on 127.0.0.1 only and prints the server name to give the programs ("127.0.0.1,<port>").

#include "TdsTestServer.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    bool ok = true;
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt(&ok) : 600;
    if (!ok || seconds <= 0) {
        std::fprintf(stderr, "usage: tdsserve [seconds [version]]\n");
        return 1;
    }
    tdstest::TdsTestServer server;
    // The login repair asks the product version; answer as SQL Server 2005 does.
    server.addRule(
        QStringLiteral("exec master\\.\\.xp_msver ProductVersion"),
        tdstest::Reply::rows({{QStringLiteral("Index"), tdstest::Column::Int},
                              {QStringLiteral("Name"), tdstest::Column::NVarChar},
                              {QStringLiteral("Internal_Value"), tdstest::Column::Int},
                              {QStringLiteral("Character_Value"), tdstest::Column::NVarChar}},
                             {{2, QStringLiteral("ProductVersion"), 0, QStringLiteral("9.00.5000.00")}}));
    if (argc > 2)
        server.addRule(QStringLiteral("exec RegistrySelectByKey 'BaseVersion'"),
                       tdstest::Reply::rows({{QStringLiteral("value"), tdstest::Column::NVarChar}},
                                            {{QString::fromLocal8Bit(argv[2])}}));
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
