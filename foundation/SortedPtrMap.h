// SortedPtrMap: a map from number-keyed pointers to pointers, kept in two
// PtrArrays and sorted lazily by the unsigned 32-bit number each key points
// to. The session-number pool records its numbers in use here.
//
// Keys and values are heap blocks owned by the map (released as the
// PtrArray that holds them releases elements: `new T` for a typed pointer,
// std::malloc for a void* block).
#pragma once

#include "foundation/PtrArray.h"

class SortedPtrMap {
public:
    int sorted;
    PtrArray keys;
    PtrArray values;
    int keepSorted;

    explicit SortedPtrMap(int growBy);
    ~SortedPtrMap();
    SortedPtrMap(const SortedPtrMap&) = delete;
    SortedPtrMap& operator=(const SortedPtrMap&) = delete;

    // key points to an unsigned 32-bit number. Returns the entry's index.
    // When memory runs out, std::bad_alloc leaves the map as it was and
    // neither block owned by it.
    template <class K, class V> int Insert(K* key, V* value)
    {
        keys.MakeRoomForOne();
        values.MakeRoomForOne();
        keys.Add(key);
        values.Add(value);
        return PlaceLast();
    }

    // The value whose key's number equals *number, or null.
    void* Find(const unsigned* number);
    // Removes the entries of numbers[0 .. n - 1] in turn, stopping at the
    // first number not present; returns how many were removed.
    int Remove(const unsigned* numbers, int n);

private:
    unsigned KeyAt(int index) const;
    void Swap(int a, int b);
    void Sort();
    void SortRange(int low, int high);
    int IndexOf(unsigned number);
    int PlaceLast();
};
