#pragma once

#include <QList>

#include <stdexcept>

// A list of objects that, when it owns them, frees every object it drops: on Clear and when it is freed.
template <class T> class TObjectList {
public:
    explicit TObjectList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
    virtual ~TObjectList() { Clear(); }
    TObjectList(const TObjectList&) = delete;
    TObjectList& operator=(const TObjectList&) = delete;

    // Appends the object, which an owning list frees from then on; gives its index.
    int Add(T* AItem) {
        FItems.append(AItem);
        return int(FItems.size() - 1);
    }
    T* GetItem(int Index) const {
        if (Index < 0 || Index >= FItems.size())
            throw std::out_of_range("list index out of bounds");
        return FItems[Index];
    }
    int Count() const { return int(FItems.size()); }
    bool OwnsObjects() const { return FOwnsObjects; }
    void Clear() {
        QList<T*> items;
        items.swap(FItems);
        if (FOwnsObjects)
            qDeleteAll(items);
    }

private:
    QList<T*> FItems;
    bool FOwnsObjects;
};
