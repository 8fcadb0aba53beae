// The network settings of a local SQL Server and of the client libraries, in the local machine's registry.

#include "uSQLTools.h"

#include "Registry.h"
#include "uSQLToolsInstances.h"
#include "uSystemRegistryTools.h"

#include <QLocale>

namespace {

using registry::Registry;
using registry::RootKey;

// The SQL Server 2000 default instance keeps its network settings here. Named instances keep
// theirs under their instance key plus InstanceNetLibPath.
const QString DefaultNetLibKey =
    QStringLiteral("\\SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib");
const QString InstanceNetLibPath = QStringLiteral("\\MSSQLServer\\SuperSocketNetLib");
const QString ClientNetLibKey =
    QStringLiteral("\\SOFTWARE\\Microsoft\\MSSQLServer\\Client\\SuperSocketNetLib");
const QString ClientSniKey = QStringLiteral("\\SOFTWARE\\Microsoft\\MSSQLServer\\Client\\SNI9.0");
const QString Tcp = QStringLiteral("tcp");
// The server's TcpPort is read and written as the string "1433". The client's ports are written as
// the integer 1433.
const QString ServerPort = QStringLiteral("1433");
constexpr int ClientPort = 1433;

// Both sides are lower-cased in the system locale, so "TCP" matches "tcp".
bool SameText(const QString& a, const QString& b) {
    const QLocale locale = QLocale::system();
    return locale.toLower(a) == locale.toLower(b);
}

int IndexOfText(const QStringList& List, const QString& Text) {
    for (int i = 0; i < List.size(); ++i)
        if (SameText(List[i], Text))
            return i;
    return -1;
}

// The SQL Server 2000 protocol list of an open SuperSocketNetLib key gains "tcp".
void ProtocolStep(Registry& Reg, bool& RestartNeeded) {
    std::optional<QStringList> list = ReadMultiString(&Reg, QStringLiteral("ProtocolList"));
    // An unreadable list throws, which ends Configure2000 before the port step.
    if (!list)
        throw registry::Error(QStringLiteral("ProtocolList cannot be read"));
    // When "tcp" is already listed, RestartNeeded is reset to False. The port step that follows
    // may set it again.
    if (IndexOfText(*list, Tcp) >= 0) {
        RestartNeeded = false;
        return;
    }
    // "tcp" goes to the end, keeping the existing order: ["np"] becomes ["np", "tcp"].
    list->append(Tcp);
    if (!WriteMultiString(&Reg, QStringLiteral("ProtocolList"), &*list))
        throw registry::Error(QStringLiteral("ProtocolList cannot be written"));
    RestartNeeded = true;
}

// The port of an open Tcp or IPAll key becomes exactly "1433".
void PortStep(Registry& Reg, bool& RestartNeeded) {
    // Only a value that differs is written, so a port already at "1433" asks for no restart.
    if (Reg.readString(QStringLiteral("TcpPort")) != ServerPort) {
        Reg.writeString(QStringLiteral("TcpPort"), ServerPort);
        RestartNeeded = true;
    }
}

// SQL Server 2000 under a SuperSocketNetLib key: the protocol list, then the port of its Tcp subkey.
void Configure2000(Registry& Reg, const QString& NetLibKey, bool& RestartNeeded) {
    ProtocolStep(Reg, RestartNeeded);
    // The protocol list must be read from the open SuperSocketNetLib key. That key is then closed
    // and the Tcp subkey opened with the same object. When the Tcp subkey does not open, the port
    // is left alone without an error.
    Reg.closeKey();
    if (Reg.openKey(NetLibKey + QStringLiteral("\\Tcp"), false)) {
        PortStep(Reg, RestartNeeded);
        Reg.closeKey();
    }
}

} // namespace

bool EnableServerTcp(bool& RestartNeeded, const QString& Server) {
    RestartNeeded = false;
    try {
        QString instance;
        // A bad port throws db::Error, which the outer catch turns into False. A name without a
        // backslash leaves instance '', the default instance.
        ExtractInstanceName(Server, instance);
        const QString found = FindInstalledInstance(instance);
        if (found.isEmpty())
            return false;

        // SQL Server 2000, default instance: once its key opens, no other layout is tried.
        if (instance.isEmpty()) {
            Registry reg(RootKey::LocalMachine);
            // When this key does not open, the default instance is looked for in the instance-key
            // walk below, where a SQL Server 2005 default instance is found.
            if (reg.openKey(DefaultNetLibKey, false)) {
                try {
                    Configure2000(reg, DefaultNetLibKey, RestartNeeded);
                } catch (const registry::Error&) {
                    // A registry error here returns False without trying the other layouts and
                    // before the client settings are touched.
                    return false;
                }
                SetClientTcpDefaults(8);
                return true;
            }
        }

        // A lambda returning False, or a registry::Error out of it, moves on to the next key, so
        // partial writes made by a failed Configure2000 stay. The result is True once one key has
        // been configured.
        return VisitInstanceKeys(found,
                                 [&RestartNeeded](const QString& InstanceKey, InstanceKeyLayout Layout) {
                                     Registry reg(RootKey::LocalMachine);
                                     const QString netLibKey = InstanceKey + InstanceNetLibPath;
                                     if (Layout == InstanceKeyLayout::Named2000) {
                                         if (!reg.openKey(netLibKey, false))
                                             return false;
                                         Configure2000(reg, netLibKey, RestartNeeded);
                                         SetClientTcpDefaults(8);
                                         return true;
                                     }
                                     const QString tcpKey = netLibKey + QStringLiteral("\\Tcp");
                                     if (!reg.openKey(tcpKey, false))
                                         return false;
                                     // For SQL Server 2005 the Tcp key's Enabled flag decides the
                                     // first part of RestartNeeded, and the IPAll port may still
                                     // set it. For example, Enabled 1 with TcpPort "1434" gives
                                     // True.
                                     if (reg.readInteger(QStringLiteral("Enabled")) != 1) {
                                         reg.writeInteger(QStringLiteral("Enabled"), 1);
                                         RestartNeeded = true;
                                     } else {
                                         RestartNeeded = false;
                                     }
                                     reg.closeKey();
                                     if (reg.openKey(tcpKey + QStringLiteral("\\IPAll"), false)) {
                                         PortStep(reg, RestartNeeded);
                                         reg.closeKey();
                                     }
                                     // The client settings' own success does not change the
                                     // result.
                                     SetClientTcpDefaults(9);
                                     return true;
                                 });
    } catch (const std::exception&) {
        // A server name that no connection could be made to (a port that is not a number) names no instance
        // of this machine either.
        return false;
    }
}

bool SetClientTcpDefaults(quint8 Version) {
    QString key;
    // Only versions 8 and 9 have a client key. Any other value returns False without touching the
    // registry.
    if (Version == 8)
        key = ClientNetLibKey;
    else if (Version == 9)
        key = ClientSniKey;
    else
        return false;
    try {
        Registry reg(RootKey::LocalMachine);
        if (!reg.openKey(key, false))
            return false;
        std::optional<QStringList> order = ReadMultiString(&reg, QStringLiteral("ProtocolOrder"));
        if (!order)
            return false;
        // Only the first matching entry moves to the front: ["np", "tcp", "sm"] becomes ["tcp",
        // "np", "sm"]. A second "TCP" entry would stay where it was.
        const int tcp = IndexOfText(*order, Tcp);
        if (tcp >= 0)
            order->removeAt(tcp);
        order->insert(0, Tcp);
        if (!WriteMultiString(&reg, QStringLiteral("ProtocolOrder"), &*order))
            return false;
        reg.closeKey();

        // For version 8, a missing Tcp subkey leaves DefaultPort unwritten and still returns True.
        if (Version == 8) {
            if (reg.openKey(key + QStringLiteral("\\Tcp"), false)) {
                reg.writeInteger(QStringLiteral("DefaultPort"), ClientPort);
                reg.closeKey();
            }
            return true;
        }
        const QString tcpKey = key + QStringLiteral("\\tcp");
        if (reg.openKey(tcpKey, false)) {
            // The subkey names are read and the key closed first, because the same Registry object
            // then opens each subkey in turn.
            const QStringList subkeys = reg.keyNames();
            reg.closeKey();
            for (const QString& subkey : subkeys) {
                if (!reg.openKey(tcpKey + QLatin1Char('\\') + subkey, false))
                    continue;
                // The Name value must equal "Default Port" exactly, letter case counting. Subkeys
                // that do not open are skipped.
                if (reg.readString(QStringLiteral("Name")) == QLatin1String("Default Port"))
                    reg.writeInteger(QStringLiteral("Value"), ClientPort);
                reg.closeKey();
            }
        }
        return true;
    } catch (const std::exception&) {
        // A registry failure after ProtocolOrder was written returns False but leaves the new
        // order in place.
        return false;
    }
}
