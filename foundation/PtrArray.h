// PtrArray: the growable array of owned pointers that the whole system keeps
// its lists in (sessions, console lines, history, split tokens, stream
// chunks). The fields are public because users walk items[0 .. count - 1].
//
// Ownership: the array owns its elements and releases them in RemoveAt,
// DeleteAll, FreeAll and its destructor. Since items are void*, the array
// remembers how to release them from the pointer type that Add was given:
//   - Add(T*) for a class or scalar type T: released with `delete (T*)p`, so
//     allocate each element with `new T` (not new[]); a polymorphic T needs a
//     virtual destructor, so an array of Base* may hold derived objects.
//   - Add(void*): a plain block, released with std::free (allocate it with
//     std::malloc).
// All non-null elements of one array are added with the same pointer type;
// DeleteAll and FreeAll both release every element that way.
#pragma once

#include <cstdlib>
#include <type_traits>

class PtrArray {
public:
    using Deleter = void (*)(void* element);

    int growBy;
    int capacity;
    int count;
    void** items;

    explicit PtrArray(int growBy);
    ~PtrArray();
    PtrArray(const PtrArray&) = delete;
    PtrArray& operator=(const PtrArray&) = delete;

    // Appends p and returns its index. Growth: capacity += growBy, then
    // growBy := count / 10 + 5 with the new count. When memory for the
    // growth runs out, std::bad_alloc leaves the array as it was (and p not
    // owned by it).
    template <class T> int Add(T* p)
    {
        static_assert(!std::is_polymorphic_v<T> || std::has_virtual_destructor_v<T>,
                      "a polymorphic element needs a virtual destructor");
        if (p != nullptr) {
            NoteDeleter(&DeleterFor<std::remove_cv_t<T>>);
        }
        return AddSlot(const_cast<std::remove_cv_t<T>*>(p));
    }
    int Add(std::nullptr_t) { return AddSlot(nullptr); }

    // Grows the slot array, as Add would, so that the next Add cannot fail.
    void MakeRoomForOne();
    // Releases the element (if not null), closes the gap, clears the last slot.
    void RemoveAt(int index);
    // Release every non-null element and the slot array; growBy stays.
    void DeleteAll();
    void FreeAll();

    // How the elements are released; null until a non-null element was added.
    Deleter deleter;

private:
    template <class T> static void DeleterFor(void* element)
    {
        if constexpr (std::is_void_v<T>) {
            std::free(element);
        } else {
            delete static_cast<T*>(element);
        }
    }

    void NoteDeleter(Deleter d);
    int AddSlot(void* p);
    void Release(void* element);
};
