// A fixed ring of bytes, oldest first, for the driver's receive and transmit
// queues. It does no locking: each queue holds its own mutex around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel::real {

class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : m_bytes(std::max<std::size_t>(capacity, 1)) {}

    std::size_t Capacity() const { return m_bytes.size(); }
    std::size_t Size() const { return m_size; }
    std::size_t Room() const { return m_bytes.size() - m_size; }
    bool Full() const { return m_size == m_bytes.size(); }

    // Appends what fits of `n` bytes; returns how many went in.
    std::size_t Append(const std::uint8_t* data, std::size_t n)
    {
        n = std::min(n, Room());
        for (std::size_t i = 0; i < n; ++i)
            m_bytes[(m_head + m_size + i) % m_bytes.size()] = data[i];
        m_size += n;
        return n;
    }

    // Copies up to `n` of the oldest bytes without removing them.
    std::size_t Peek(std::uint8_t* out, std::size_t n) const
    {
        n = std::min(n, m_size);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = m_bytes[(m_head + i) % m_bytes.size()];
        return n;
    }

    // Removes up to `n` of the oldest bytes; returns how many went.
    std::size_t Drop(std::size_t n)
    {
        n = std::min(n, m_size);
        m_head = (m_head + n) % m_bytes.size();
        m_size -= n;
        return n;
    }

    void Clear() { m_head = m_size = 0; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

}  // namespace varnel::real
