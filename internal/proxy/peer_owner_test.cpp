#include "internal/proxy/peer_owner.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelk::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint At(const char* addr, unsigned short port) { return {asio::ip::make_address(addr), port}; }

// Lines as the kernel writes them on a little-endian machine: the proxy on
// 127.0.0.1:8080 (0x1F90) and ::1:8080, its peers on ports 40000 (0x9C40)
// and 40001 (0x9C41), and a dual-stack peer on ::ffff:127.0.0.1:40002.
constexpr std::string_view kTCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1\n"
    "   3: garbage\n"
    "   4: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 notanumber   0 4 1\n";
constexpr std::string_view kTCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 5 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 6 1 0 20 4 30 10 -1\n";

TEST(PeerOwner, FindsTheSocketAtTheOtherEnd) {
  struct Case {
    std::string_view table;
    tcp::endpoint ours, peer;
    std::optional<uid_t> owner;
  } cases[] = {
      {kTCP, At("127.0.0.1", 8080), At("127.0.0.1", 40000), 65534},
      // Our own end of the connection is not the peer's.
      {kTCP, At("127.0.0.1", 40000), At("127.0.0.1", 8080), 1000},
      {kTCP, At("127.0.0.1", 8080), At("127.0.0.1", 40009), std::nullopt},
      // An unreadable owner is no owner.
      {kTCP, At("127.0.0.1", 8080), At("127.0.0.1", 40001), std::nullopt},
      {kTCP6, At("::1", 8080), At("::1", 40001), 1001},
      // A dual-stack listener sees IPv4 peers as mapped addresses, and a
      // dual-stack client is listed with them: both compare as IPv4.
      {kTCP, At("::ffff:127.0.0.1", 8080), At("::ffff:127.0.0.1", 40000), 65534},
      {kTCP6, At("127.0.0.1", 8080), At("127.0.0.1", 40002), 1002},
      {"", At("127.0.0.1", 8080), At("127.0.0.1", 40000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.address().to_string() + ":" + std::to_string(c.peer.port()));
    EXPECT_EQ(FindPeerOwner(c.table, c.ours, c.peer), c.owner);
  }
}

// On this machine: a connection of our own is ours, over both loopbacks.
TEST(PeerOwner, OwnConnectionsAreOurs) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, At(loopback, 0));
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    EXPECT_EQ(PeerOwner(server.local_endpoint(), server.remote_endpoint()), ::geteuid());
    EXPECT_EQ(ForeignPeer(server.local_endpoint(), server.remote_endpoint()), std::nullopt);
    // A loopback peer that no table lists cannot be vouched for; a peer on
    // another host has no owner here.
    EXPECT_EQ(ForeignPeer(server.local_endpoint(), At(loopback, 1)), "its owner cannot be read");
    EXPECT_EQ(ForeignPeer(server.local_endpoint(), At("192.0.2.7", 40000)), std::nullopt);
  }
}

}  // namespace
}  // namespace zelk::proxy
