#pragma once

#include <QString>

#include <functional>

// SQL Server's installed instances in the local machine's registry, found alike by the network configuration
// and by the restore's data-root lookup.

// The registry name of an installed instance: for the default instance (Instance '') the one listed first in
// "InstalledInstances", else the last one listed that equals Instance with letter case ignored, as Windows
// compares registry names. '' when none is listed or the list cannot be read.
QString FindInstalledInstance(const QString& Instance);

// How an instance's key under "\SOFTWARE\Microsoft\Microsoft SQL Server" names it.
enum class InstanceKeyLayout {
    Named2000, // SQL Server 2000: the key bears the instance's name
    Sql2005,   // SQL Server 2005: the key's unnamed value names the instance
};

// Visits, in the registry's order, each key of the installed instance Found (its name or its unnamed value
// equal to Found, letter case counting) until Visit returns true, and then returns true. A registry::Error
// out of Visit abandons that key, leaving what it wrote, and the walk goes on with the next.
bool VisitInstanceKeys(
    const QString& Found,
    const std::function<bool(const QString& InstanceKey, InstanceKeyLayout Layout)>& Visit);
