// What the simulator exchanges, written to a pcap file as IPv4 packets (link type RAW): TCP
// connections with their handshake, data segments and close, and UDP datagrams, so that a
// capture tool reads a session without capture rights. Shared by the server threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "transport/sim_stream.h"

struct sockaddr_in;

namespace vcisim {

class Capture {
  public:
    // A new capture file with its header; null with errno when it cannot be written.
    static std::shared_ptr<Capture> create(const std::string &path);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // One TCP connection, seen from the side that accepted it.
    class Connection {
      public:
        Connection(Capture &cap, const sockaddr_in &client, const sockaddr_in &server);
        ~Connection() { close(); }
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;
        // Bytes one side sent, as segments of at most 1460 bytes.
        void data(bool from_client, const uint8_t *bytes, size_t len);
        // FIN from both sides, once.
        void close();

      private:
        void segment(bool from_client, uint8_t flags, const uint8_t *bytes, size_t len);
        Capture &cap_;
        uint32_t addr_[2]; // client, server (network order)
        uint16_t port_[2]; // client, server (host order)
        uint32_t next_[2]; // next sequence number of client, server
        bool closed_ = false;
    };

    // The connection of an accepted IPv4 socket (its handshake written); null for others.
    std::unique_ptr<Connection> connection(int fd);
    // A stream over an accepted socket whose traffic is written here; other streams as given.
    std::unique_ptr<Stream> tap(std::unique_ptr<Stream> s);
    void udp(const sockaddr_in &from, const sockaddr_in &to, const uint8_t *data, size_t len);

  private:
    explicit Capture(FILE *f) : f_(f) {}
    // One IPv4 packet: the transport header `l4` (checksum at `sum_at`) and the data.
    void packet(uint8_t proto, uint32_t src, uint32_t dst, uint8_t *l4, size_t l4_len,
                size_t sum_at, const uint8_t *data, size_t len);

    std::mutex mu_;
    FILE *f_;
    uint16_t ip_id_ = 1;
};

} // namespace vcisim
