// Which local user a TCP peer belongs to.
//
// A Unix socket tells its server who connected; TCP on loopback does not, so
// any local process, another user's as well, can reach a proxy's port. The
// kernel lists every TCP socket of this network namespace with its owner in
// /proc/net/tcp and /proc/net/tcp6: the peer's socket is the one whose local
// address is our remote address and whose remote address is our local one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace zelk::proxy {

// The owner of the socket at the other end of a connection, found in the
// text of a /proc/net/tcp or /proc/net/tcp6 table. Addresses compare with
// IPv4-mapped IPv6 addresses taken as their IPv4 ones, so a dual-stack
// socket matches a plain IPv4 one. nullopt when no line has the pair.
std::optional<uid_t> FindPeerOwner(std::string_view table, const boost::asio::ip::tcp::endpoint& ours,
                                   const boost::asio::ip::tcp::endpoint& peer);

// The same over this machine's tables. nullopt when no socket here has the
// pair: a peer on another host, or one that has already gone.
std::optional<uid_t> PeerOwner(const boost::asio::ip::tcp::endpoint& ours,
                               const boost::asio::ip::tcp::endpoint& peer);

// Why the peer is not one of this user's processes ("its socket belongs to
// user id 65534", "its owner cannot be read"), or nullopt when it is one. A
// peer on another host has no owner here and passes: the proxy is reachable
// from other hosts only when the user asked for that.
std::optional<std::string> ForeignPeer(const boost::asio::ip::tcp::endpoint& ours,
                                       const boost::asio::ip::tcp::endpoint& peer);

}  // namespace zelk::proxy
