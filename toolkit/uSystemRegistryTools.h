#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace registry {
class Registry;
} // namespace registry

// Multi-string registry values (REG_MULTI_SZ): a run of 8-bit strings, each ended by a NUL, and one more NUL
// after the last.

// The strings of the value Name in the registry's open key, up to the first empty one or the end of the data.
// A missing value gives the empty list; a string or integer value, or one that cannot be read, gives no list.
std::optional<QStringList> ReadMultiString(registry::Registry* Registry, const QString& Name);

// Writes List as the REG_MULTI_SZ value Name of the registry's open key, replacing what is there. False when
// no list is given or the value cannot be written.
bool WriteMultiString(registry::Registry* Registry, const QString& Name, const QStringList* List);
