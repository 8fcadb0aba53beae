/*
 * Converts between a registry multi-string value and a QStringList. Reading splits the raw bytes
 * at each NUL and decodes each piece as UTF-8; writing joins the entries with a NUL after each and
 * one more at the end. Both report failure instead of throwing when no registry is given or the
 * registry call throws.
 */
#include "uSystemRegistryTools.h"

#include "Registry.h"

std::optional<QStringList> ReadMultiString(registry::Registry* Registry, const QString& Name) {
    if (!Registry)
        return std::nullopt;
    try {
        const QByteArray data = Registry->readBinaryData(Name);
        QStringList list;
        qsizetype start = 0;
        // For the data "a\0bc\0\0": start 0 gives end 1 and "a", start 2 gives end 4 and "bc", and
        // start 5 finds end 5, which ends the loop.
        while (start < data.size()) {
            qsizetype end = data.indexOf('\0', start);
            // A last string with no closing NUL is still taken, up to the end of the data.
            if (end < 0)
                end = data.size();
            // An empty string closes the list, also where more data follows it.
            if (end == start)
                break;
            list.append(QString::fromUtf8(data.mid(start, end - start)));
            start = end + 1;
        }
        return list;
    } catch (...) {
        return std::nullopt;
    }
}

bool WriteMultiString(registry::Registry* Registry, const QString& Name, const QStringList* List) {
    if (!Registry || !List)
        return false;
    try {
        QByteArray block;
        for (const QString& entry : *List) {
            block += entry.toUtf8();
            block += '\0';
        }
        block += '\0';
        Registry->writeData(Name, registry::RegMultiSz, block);
        return true;
    } catch (...) {
        return false;
    }
}
