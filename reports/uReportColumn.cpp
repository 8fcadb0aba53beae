/*
 * Looks columns up by row id with a linear scan in list order.
 */
#include "uReportColumn.h"

TReportColumn* TReportColumnList::FindById(int AId) const {
    for (int i = 0; i < Count(); ++i)
        if (GetItem(i)->FId == AId)
            return GetItem(i);
    return nullptr;
}
