// Every bound the server holds, each with the measurement or reasoning that chose its default.
// All of them are options of skiffly-server (see options.hpp).
//
// Worst case with the defaults: read memory 64 MiB + relay 96 MiB + signalling 16 MiB, plus
// about 9 KiB for each of at most 1024 connections, about 185 MiB in all, under the 256 MiB
// the server must stay below whatever its clients do (bench/abuse measures it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/relay_packet_layout.hpp"

namespace skiffly::server {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

struct server_limits {
  // Messages. A signalling message is an SDP text of a few KiB; 64 KiB leaves ample room. The
  // page's relay packets carry up to 508 KiB; 1 MiB leaves room for other senders.
  std::size_t text_max = 64 * kKiB;
  std::size_t binary_max = kMiB + kRelayHeaderBytes;
  // The page logs in a listening id and one relay id per relay request it accepts.
  std::size_t ids_per_connection = 64;

  // Connections, HTTP and WebSocket alike. 1000 idle connections cost about 8.5 MiB (measured),
  // and the descriptor limit is raised to fit at start.
  std::size_t max_connections = 1024;
  // Per IPv4 address or IPv6 /64. A local server sees every client as 127.0.0.1; a share
  // takes one connection at each end.
  std::size_t max_connections_per_address = 64;
  // Calls (offers to an id not yet called) per address and minute. A recipient calls once per
  // opened link; the bound turns a scan of share ids into one that takes years.
  std::size_t calls_per_minute = 120;
  // Callers one id takes, and calls one connection keeps open at once.
  std::size_t calls_per_id = 32;

  // Memory. Read buffers grow past 16 KiB only for large messages and only within this total:
  // 64 messages of the largest size at once; a connection beyond it waits.
  std::size_t read_memory = 64 * kMiB;
  // Signalling and budget bytes queued for one connection, and in total.
  std::size_t signal_queue = kMiB;
  std::size_t signal_memory = 16 * kMiB;
  // Relay bytes from one sending connection in the server (all its ids together), and in
  // total; a sender past either waits until they drain. The page's relay window is 64 packets
  // of 508 KiB, 32 MiB.
  std::size_t relay_per_connection = 32 * kMiB;
  std::size_t relay_memory = 96 * kMiB;
  // Relay bytes queued for one recipient: one sender's bound and one more packet of the
  // largest size; a sender that overflows it is closed.
  std::size_t relay_queue = 34 * kMiB;
  // Relay packets one sender id may have in the server. A sender out of budget waits in 500 ms
  // steps, so a small window stalls the transfer each time the recipient falls behind for a
  // moment: 16 gave 7 MB/s on loopback, 64 gave 11.
  std::int32_t relay_window = 64;

  // Time. A write (1 MiB at most) that has not finished in 20 s means a reader below 50 KB/s
  // or none at all; the same for a large message being read.
  std::chrono::seconds write_timeout{20};
  std::chrono::seconds read_timeout{20};
  // The page's keepalive comes every 5 s; pings find clients that vanished without closing.
  std::chrono::seconds idle_timeout{30};
  // For the HTTP request and the WebSocket handshake.
  std::chrono::seconds handshake_timeout{30};
};

}  // namespace skiffly::server
