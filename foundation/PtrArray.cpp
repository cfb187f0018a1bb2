// Growth, removal and release of the owned pointer array.
#include "foundation/PtrArray.h"

#include <cstdio>
#include <cstring>

PtrArray::PtrArray(int initialGrowBy)
    : growBy(initialGrowBy > 0 ? initialGrowBy : 1), capacity(0), count(0), items(nullptr), deleter(nullptr)
{
}

PtrArray::~PtrArray()
{
    DeleteAll();
}

void PtrArray::NoteDeleter(Deleter d)
{
    if (deleter == nullptr) {
        deleter = d;
    } else if (deleter != d) {
        // Elements of different types would be released the wrong way later.
        std::fputs("PtrArray: elements of different pointer types in one array\n", stderr);
        std::abort();
    }
}

void PtrArray::MakeRoomForOne()
{
    const int wanted = count + 1;
    if (wanted <= capacity) {
        return;
    }
    const int newCapacity = capacity + growBy;
    // Allocated before anything changes: when memory runs out, the array is as it was.
    void** grown = new void*[newCapacity];
    if (count > 0) {
        std::memcpy(grown, items, sizeof(void*) * static_cast<std::size_t>(count));
    }
    for (int i = count; i < newCapacity; ++i) {
        grown[i] = nullptr;
    }
    delete[] items;
    items = grown;
    capacity = newCapacity;
    growBy = wanted / 10 + 5;
}

int PtrArray::AddSlot(void* p)
{
    MakeRoomForOne();
    count = count + 1;
    items[count - 1] = p;
    return count - 1;
}

void PtrArray::Release(void* element)
{
    if (element != nullptr && deleter != nullptr) {
        deleter(element);
    }
}

void PtrArray::RemoveAt(int index)
{
    if (index < 0 || index >= count) {
        return;
    }
    Release(items[index]);
    for (int i = index; i + 1 < count; ++i) {
        items[i] = items[i + 1];
    }
    items[count - 1] = nullptr;
    count = count - 1;
}

void PtrArray::DeleteAll()
{
    for (int i = 0; i < count; ++i) {
        Release(items[i]);
    }
    delete[] items;
    items = nullptr;
    count = 0;
    capacity = 0;
}

void PtrArray::FreeAll()
{
    // Plain blocks and objects are both released the way they were added.
    DeleteAll();
}
