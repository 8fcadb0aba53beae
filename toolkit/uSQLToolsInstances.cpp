/*
 * Finds a SQL Server instance in the local machine's registry in two stages. FindInstalledInstance
 * turns a requested name into the spelling listed under "InstalledInstances". VisitInstanceKeys
 * compares key names and unnamed values with that spelling, letter case counting, so it needs
 * FindInstalledInstance's result rather than the caller's text.
 */
#include "uSQLToolsInstances.h"

#include "Registry.h"
#include "uSystemRegistryTools.h"

#include <optional>

namespace {

using registry::Registry;
using registry::RootKey;

const QString ServerRootKey = QStringLiteral("\\SOFTWARE\\Microsoft\\Microsoft SQL Server");

} // namespace

QString FindInstalledInstance(const QString& Instance) {
    Registry reg(RootKey::LocalMachine);
    if (!reg.openKeyReadOnly(ServerRootKey))
        return QString();
    const std::optional<QStringList> installed = ReadMultiString(&reg, QStringLiteral("InstalledInstances"));
    if (!installed || installed->isEmpty())
        return QString();
    if (Instance.isEmpty())
        return installed->first();
    QString found;
    // There is no break, so a later match overwrites an earlier one. For the list ["sqlx", "SQLX"]
    // and the request "Sqlx", the result is "SQLX".
    for (const QString& name : *installed)
        if (name.compare(Instance, Qt::CaseInsensitive) == 0)
            found = name;
    return found;
}

bool VisitInstanceKeys(
    const QString& Found,
    const std::function<bool(const QString& InstanceKey, InstanceKeyLayout Layout)>& Visit) {
    // Keys without an unnamed value read as '', which must not pass for an instance.
    if (Found.isEmpty())
        return false;
    // The root key is closed before the walk, so each subkey is read through its own read-only
    // handle.
    QStringList subkeys;
    {
        Registry reg(RootKey::LocalMachine);
        if (!reg.openKeyReadOnly(ServerRootKey))
            return false;
        subkeys = reg.keyNames();
    }
    for (const QString& subkey : subkeys) {
        const QString instanceKey = ServerRootKey + QLatin1Char('\\') + subkey;
        try {
            InstanceKeyLayout layout = InstanceKeyLayout::Named2000;
            // A key named exactly Found counts as the SQL Server 2000 layout without reading its
            // value. Any other key must have an unnamed value equal to Found.
            if (subkey != Found) {
                Registry reg(RootKey::LocalMachine);
                if (!reg.openKeyReadOnly(instanceKey) || reg.readString(QString()) != Found)
                    continue;
                layout = InstanceKeyLayout::Sql2005;
            }
            if (Visit(instanceKey, layout))
                return true;
        } catch (const registry::Error&) {
            // The next key may still be the instance's.
        }
    }
    return false;
}
