// What the slots of a station share, and who holds it now: a step that needs
// a shared COM port (or the USB bus, where a fixture's hub cannot take two
// EEPROM writes at once) takes it here first, so that only steps that
// conflict wait for each other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ResourceLocks {
public:
    // Holds its resources until it goes.
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept : m_locks(other.m_locks), m_names(std::move(other.m_names)) { other.m_locks = nullptr; }
        Held& operator=(Held&& other) noexcept
        {
            if (this != &other) {
                Held gone(std::move(*this));
                m_locks = other.m_locks;
                m_names = std::move(other.m_names);
                other.m_locks = nullptr;
            }
            return *this;
        }
        ~Held();

    private:
        friend class ResourceLocks;
        Held(ResourceLocks* locks, std::vector<std::string> names) : m_locks(locks), m_names(std::move(names)) {}
        ResourceLocks* m_locks = nullptr;
        std::vector<std::string> m_names;
    };

    // Blocks until every named resource is free, then holds them all at
    // once: two holders of overlapping sets never wait for each other in a circle.
    Held Take(std::vector<std::string> names);
    bool Holding(const std::string& name) const;

    // The name of the USB bus as a resource.
    static constexpr const char* kUsbBus = "USB";

private:
    void Release(const std::vector<std::string>& names);
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::set<std::string> m_held;
};
