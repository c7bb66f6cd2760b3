// IPv4 UDP sockets for the boot-loader protocol.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// How long one blocking receive of a bound UDP socket waits at most.
constexpr uint32_t UDP_RECEIVE_WAIT_MS = 100;

// A UDP socket bound to `port` on every local address, not inherited by child processes;
// SOCK_NONE when it cannot be created or bound.
sock_t udp_open_bound(uint16_t port);
// Sends one datagram to ipv4 (network byte order):port; the count sent or -1.
int udp_send_to(sock_t s, const uint8_t *data, uint32_t len, uint32_t ipv4, uint16_t port);
// Waits at most wait_ms (and at most UDP_RECEIVE_WAIT_MS) for one datagram: its length (the
// rest cut off when longer than size), 0 when none came, -1 on an error. The sender's ipv4 (network
// byte order) and port go to *from_ip and *from_port.
int udp_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms, uint32_t *from_ip,
                uint16_t *from_port);
