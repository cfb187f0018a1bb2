// Lazy sorting (pairwise quicksort) and bisection of the number-keyed map.
#include "foundation/SortedPtrMap.h"

#include <cstdint>

SortedPtrMap::SortedPtrMap(int growBy) : sorted(0), keys(growBy), values(growBy), keepSorted(0)
{
}

SortedPtrMap::~SortedPtrMap()
{
    values.FreeAll();
    keys.FreeAll();
}

unsigned SortedPtrMap::KeyAt(int index) const
{
    return *static_cast<const std::uint32_t*>(keys.items[index]);
}

void SortedPtrMap::Swap(int a, int b)
{
    void* key = keys.items[a];
    keys.items[a] = keys.items[b];
    keys.items[b] = key;
    void* value = values.items[a];
    values.items[a] = values.items[b];
    values.items[b] = value;
}

void SortedPtrMap::Sort()
{
    if (keys.count > 1) {
        SortRange(0, keys.count - 1);
    }
    sorted = 1;
}

// Hoare partition around the middle key; recursing only into the smaller
// side keeps the depth logarithmic even for already ordered input.
void SortedPtrMap::SortRange(int low, int high)
{
    while (low < high) {
        unsigned pivot = KeyAt(low + (high - low) / 2);
        int i = low;
        int j = high;
        while (i <= j) {
            while (KeyAt(i) < pivot) {
                ++i;
            }
            while (KeyAt(j) > pivot) {
                --j;
            }
            if (i <= j) {
                Swap(i, j);
                ++i;
                --j;
            }
        }
        if (j - low < high - i) {
            SortRange(low, j);
            low = i;
        } else {
            SortRange(i, high);
            high = j;
        }
    }
}

int SortedPtrMap::IndexOf(unsigned number)
{
    if (sorted == 0) {
        Sort();
    }
    int low = 0;
    int high = keys.count - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        unsigned key = KeyAt(middle);
        if (key == number) {
            return middle;
        }
        if (key < number) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return -1;
}

// The new entry was appended at the end of both arrays; with keepSorted it
// moves to one past the last key whose number is not greater than its own.
int SortedPtrMap::PlaceLast()
{
    int last = keys.count - 1;
    if (keepSorted == 0) {
        // Appending a number not below the last one keeps the order known (session
        // numbers mostly rise, and a sort at every look-up would cost a burst dearly).
        if (last > 0 && KeyAt(last) < KeyAt(last - 1)) {
            sorted = 0;
        }
        return last;
    }
    if (sorted == 0) {
        // Sort the earlier entries only; the new one is placed below.
        int total = keys.count;
        keys.count = last;
        values.count = last;
        Sort();
        keys.count = total;
        values.count = total;
    }
    sorted = 1;
    unsigned number = KeyAt(last);
    int index = last;
    while (index > 0 && KeyAt(index - 1) > number) {
        --index;
    }
    for (int i = last; i > index; --i) {
        Swap(i, i - 1);
    }
    return index;
}

void* SortedPtrMap::Find(const unsigned* number)
{
    if (number == nullptr) {
        return nullptr;
    }
    int index = IndexOf(*number);
    return index < 0 ? nullptr : values.items[index];
}

int SortedPtrMap::Remove(const unsigned* numbers, int n)
{
    int removed = 0;
    for (int i = 0; numbers != nullptr && i < n; ++i) {
        int index = IndexOf(numbers[i]);
        if (index < 0) {
            break;
        }
        keys.RemoveAt(index);
        values.RemoveAt(index);
        ++removed;
    }
    return removed;
}
