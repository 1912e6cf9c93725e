#pragma once

// A DNS server of the test's own (header only, test code) on 127.0.0.1 port 53 of a network
// namespace of the test's own: it answers the queries for one name's IPv4 address with
// 127.0.0.1, says that no other name exists, and can be told to say that its name does not
// exist either, to drop every query as a resolver that is away does, or to answer once and then
// be away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace e2e
{

class DnsResponder
{
  public:
    enum class Mode { Answer, NoSuchName, Away, AnswerOnce };

    explicit DnsResponder(std::string name) : m_name(std::move(name))
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 ||
            ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        m_started = true;
        m_thread = std::thread([this] { Serve(); });
    }
    ~DnsResponder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    bool Started() const { return m_started; }
    void SetMode(Mode mode) { m_mode = mode; }
    // Queries for the name that came, answered or not.
    int Queries() const { return m_queries.load(); }

    // The resolver's configuration that sends every query here, with the time-out of one query.
    static std::string ResolverConfig(int timeoutSeconds, int attempts)
    {
        return "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeoutSeconds) +
               " attempts:" + std::to_string(attempts) + "\n";
    }

  private:
    void Serve()
    {
        while (!m_stop) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t got = ::recvfrom(m_fd, query, sizeof query, 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (got < 12)
                continue;
            Reply(query, static_cast<size_t>(got), from);
        }
    }

    void Reply(const uint8_t* query, size_t size, const sockaddr_in& to)
    {
        // The question: its labels up to the empty one, then its type and class.
        std::string name;
        size_t at = 12;
        while (at < size && query[at] != 0) {
            const size_t length = query[at++];
            if (at + length > size)
                return;
            if (!name.empty())
                name += '.';
            for (size_t i = 0; i < length; ++i)
                name += static_cast<char>(std::tolower(query[at + i]));
            at += length;
        }
        if (at + 5 > size)
            return;
        const size_t questionEnd = at + 5;
        const uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
        const bool ours = name == m_name;
        if (ours)
            ++m_queries;
        Mode mode = m_mode.load();
        if (ours && mode == Mode::AnswerOnce) {
            m_mode = Mode::Away;
            mode = Mode::Answer;
        }
        if (mode == Mode::Away)
            return;
        const bool exists = ours && mode == Mode::Answer;
        const bool answered = exists && type == 1; // A
        std::vector<uint8_t> reply(query, query + questionEnd);
        reply[2] = static_cast<uint8_t>(0x84 | (query[2] & 0x01)); // answer, authoritative, RD
        reply[3] = static_cast<uint8_t>(0x80 | (exists ? 0 : 3)); // RA; NXDOMAIN for the rest
        reply[4] = 0;
        reply[5] = 1;
        reply[6] = 0;
        reply[7] = answered ? 1 : 0;
        for (size_t i = 8; i < 12; ++i)
            reply[i] = 0;
        if (answered)
            reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1});
        ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

    const std::string m_name;
    int m_fd = -1;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<Mode> m_mode{Mode::Answer};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

} // namespace e2e
