// A name server on 127.0.0.1:53 for the lookup tests, and the resolver of
// the test's own mount namespace pointed at it. Both need root in private
// network and mount namespaces: port 53 and the resolver's files are the
// machine's own outside them.
#pragma once

#include "daemon_harness.h"
#include "unique_fd.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Answers every query (UDP and TCP) the way it is told, the name's address
// being 127.0.0.1.
class fake_name_server {
public:
    enum class manner {
        truncate_then_hold, // over UDP the truncation bit; over TCP accepted, never answered
        no_such_name,       // NXDOMAIN
        server_failure,     // SERVFAIL
        slow_answer,        // the IPv4 address, a second late; no IPv6 address
    };

    explicit fake_name_server(manner how);
    ~fake_name_server();
    fake_name_server(const fake_name_server &) = delete;
    fake_name_server &operator=(const fake_name_server &) = delete;

    int queries() const { return queries_; }
    int held_connections() const { return held_count_; }

private:
    void serve();
    void answer_one();

    manner how_;
    unique_fd udp_, tcp_;
    unique_fd stop_read_, stop_write_; // a byte written here ends serve()
    std::vector<unique_fd> held_;      // accepted, never answered
    std::atomic<int> queries_{0}, held_count_{0};
    std::thread thread_;
};

// The resolver of this test's own mount namespace asks the fake name server
// alone, and nothing else (no resolved, no mDNS).
class resolver_here {
public:
    resolver_here();
    ~resolver_here();
    resolver_here(const resolver_here &) = delete;
    resolver_here &operator=(const resolver_here &) = delete;

    // The resolver's /etc/hosts, and its /etc/gai.conf (the order of
    // addresses), from now on.
    void hosts(const std::string &lines, const std::string &gai_conf);

private:
    void bind_over(const std::filesystem::path &source, const std::string &target);

    temp_dir dir_;
    std::vector<std::string> mounted_;
};
