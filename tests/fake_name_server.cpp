/*
 * Answers DNS queries on the loopback's port 53 from a background thread, and bind-mounts resolver
 * files that send lookups there. The constructor opens the sockets and a stop pipe before starting
 * serve(), which polls all three and passes each UDP datagram to answer_one(). That turns the
 * query's own bytes into the reply, while TCP connections are accepted and kept open. The two
 * counters are atomic because the test's thread reads them while serve() runs.
 */
#include "fake_name_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

fake_name_server::fake_name_server(manner how) : how_(how)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    udp_ = unique_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    tcp_ = unique_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // Lets a later server bind the port while connections of an earlier one linger in TIME_WAIT.
    setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto *sa = reinterpret_cast<const sockaddr *>(&address);
    EXPECT_EQ(bind(udp_.get(), sa, sizeof address), 0) << strerror(errno);
    EXPECT_EQ(bind(tcp_.get(), sa, sizeof address), 0) << strerror(errno);
    EXPECT_EQ(listen(tcp_.get(), 8), 0);
    int ends[2] = {-1, -1};
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    stop_read_ = unique_fd(ends[0]);
    stop_write_ = unique_fd(ends[1]);
    thread_ = std::thread([this] { serve(); });
}

// The byte makes the pipe readable, which wakes a poll() that has no timeout. The join must finish
// before the members serve() uses are destroyed; a slow answer under way is waited for.
fake_name_server::~fake_name_server()
{
    (void)!write(stop_write_.get(), "x", 1);
    thread_.join();
}

void fake_name_server::serve()
{
    for (;;) {
        pollfd fds[] = {{udp_.get(), POLLIN, 0},
                        {tcp_.get(), POLLIN, 0},
                        {stop_read_.get(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents != 0)
            return;
        if (fds[1].revents != 0) {
            unique_fd held(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (held.valid()) {
                // Keeping the descriptor keeps the connection open: closing it would give the
                // client an end of file instead of a wait.
                held_.push_back(std::move(held));
                ++held_count_;
            }
        }
        if (fds[0].revents != 0)
            answer_one();
    }
}

void fake_name_server::answer_one()
{
    unsigned char query[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t len = recvfrom(udp_.get(), query, sizeof query, 0,
                                 reinterpret_cast<sockaddr *>(&from), &from_len);
    // A DNS header has 12 bytes; a shorter datagram, or the -1 of a failed receive, is dropped
    // uncounted.
    if (len < 12)
        return;
    ++queries_;
    // The question: its name's labels, then its type and class.
    std::size_t end = 12;
    // Each step skips a length byte and its label. For a.bc, end goes 12, 14, 17, where the zero
    // byte is; the 5 added below cover that byte, type and class, giving 22.
    while (end < static_cast<std::size_t>(len) && query[end] != 0)
        end += query[end] + 1U;
    end += 5;
    if (end > static_cast<std::size_t>(len))
        return;
    const bool type_a = query[end - 4] == 0 && query[end - 3] == 1;
    // Copying the header and question keeps the ID and name the resolver matches replies by.
    // Whatever followed the question is left out, so the three other record counts are zeroed
    // below.
    std::vector<unsigned char> reply(query, query + end);
    reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01)); // a response; RD echoed
    reply[3] = 0x80;                                                 // RA
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    switch (how_) {
    case manner::truncate_then_hold:
        // The truncation bit makes the resolver ask again over TCP, where serve() holds the
        // connection.
        reply[2] |= 0x02;
        break;
    case manner::no_such_name:
        reply[3] |= 3;
        break;
    case manner::server_failure:
        reply[3] |= 2;
        break;
    case manner::slow_answer:
        // The question for an IPv6 address is answered at once, with none:
        // the lookup takes the one second of the IPv4 answer.
        if (type_a) {
            // This sleeps on the serve() thread, so datagrams arriving meanwhile wait in the
            // socket.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            reply[7] = 1;
            // A pointer to the question's name, type A, class IN, TTL 60, 127.0.0.1.
            for (const unsigned char b : {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1})
                reply.push_back(b);
        }
        break;
    }
    (void)sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                 from_len);
}

resolver_here::resolver_here()
{
    const auto resolv = dir_.path() / "resolv.conf";
    const auto nsswitch = dir_.path() / "nsswitch.conf";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before it is mounted. The single attempt waits five seconds, longer than the slow answer
    // takes.
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    std::ofstream(nsswitch) << "passwd: files\ngroup: files\nhosts: files dns\n";
    bind_over(resolv, "/etc/resolv.conf");
    bind_over(nsswitch, "/etc/nsswitch.conf");
}

// Runs before dir_ is destroyed, so the mounts go before their source files. Each entry removes
// one mount, which also undoes targets mounted over repeatedly.
resolver_here::~resolver_here()
{
    for (const auto &target : mounted_)
        umount2(target.c_str(), MNT_DETACH);
}

void resolver_here::hosts(const std::string &lines, const std::string &gai_conf)
{
    // The number gives each call fresh files: with the constructor's two mounts in place the first
    // call writes hosts2, the next hosts4, mounted on top of the earlier ones.
    const auto hosts_file = dir_.path() / ("hosts" + std::to_string(mounted_.size()));
    const auto gai_file = dir_.path() / ("gai.conf" + std::to_string(mounted_.size()));
    std::ofstream(hosts_file) << lines;
    std::ofstream(gai_file) << gai_conf;
    bind_over(hosts_file, "/etc/hosts");
    bind_over(gai_file, "/etc/gai.conf");
}

void resolver_here::bind_over(const std::filesystem::path &source, const std::string &target)
{
    // A failed assertion returns from this function only, so the target isn't listed for
    // unmounting and the caller goes on.
    ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << strerror(errno);
    mounted_.push_back(target);
}
