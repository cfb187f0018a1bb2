// Handle values of windows, menus, icons and GDI objects. A value is never
// reused in the life of the process, so a handle kept after its object is gone
// finds nothing instead of someone else's object. Values start above 0xFFFF so
// that they never meet the small numbers Win32 also passes as handles (system
// colour brushes, resource numbers).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace win32::gui {

inline std::uintptr_t NewHandleValue()
{
    static std::atomic<std::uintptr_t> next{0x10000};
    return next.fetch_add(4, std::memory_order_relaxed);
}

template <typename H> std::uintptr_t HandleKey(H handle)
{
    return reinterpret_cast<std::uintptr_t>(handle);
}

template <typename H> H HandleFromKey(std::uintptr_t key)
{
    return reinterpret_cast<H>(key);
}

// A table of shared objects by handle value, safe from any thread. Lookups hand
// out shared pointers, so an object removed by one thread stays alive for a
// thread that is still using it.
template <typename T> class HandleTable {
public:
    std::uintptr_t Add(std::shared_ptr<T> object)
    {
        std::uintptr_t key = NewHandleValue();
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.emplace(key, std::move(object));
        return key;
    }
    void AddWithKey(std::uintptr_t key, std::shared_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        objects_[key] = std::move(object);
    }
    std::shared_ptr<T> Find(std::uintptr_t key) const
    {
        if (key == 0)
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(key);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> Remove(std::uintptr_t key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace win32::gui
