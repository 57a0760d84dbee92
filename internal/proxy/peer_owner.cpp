#include "internal/proxy/peer_owner.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace zelk::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An address as the tables compare it: IPv4 addresses and IPv4-mapped IPv6
// ones alike as IPv4.
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool ParseHex32(std::string_view s, uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number that its bytes, in
// network order, are in this machine's memory.
std::optional<tcp::endpoint> ParseEndpoint(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon);
  uint32_t port = 0;
  if (!ParseHex32(field.substr(colon + 1), port) || port > 0xFFFF) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = 0;
    if (!ParseHex32(hex.substr(w * 8, 8), word)) return std::nullopt;
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  asio::ip::address addr;
  if (hex.size() == 8) {
    addr = asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    addr = asio::ip::address_v6(bytes);
  }
  return tcp::endpoint(Plain(addr), static_cast<unsigned short>(port));
}

std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return line = {};
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

std::optional<uid_t> FindPeerOwner(std::string_view table, const tcp::endpoint& ours, const tcp::endpoint& peer) {
  const tcp::endpoint local(Plain(peer.address()), peer.port());
  const tcp::endpoint remote(Plain(ours.address()), ours.port());
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    for (auto& f : fields) f = NextField(line);
    auto l = ParseEndpoint(fields[1]);
    auto r = ParseEndpoint(fields[2]);
    if (!l || !r || *l != local || *r != remote) continue;
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerOwner(const tcp::endpoint& ours, const tcp::endpoint& peer) {
  // The peer's socket may be of either family whatever ours is (a
  // dual-stack socket connecting to an IPv4 address is listed in tcp6).
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto uid = FindPeerOwner(table, ours, peer)) return uid;
  }
  return std::nullopt;
}

std::optional<std::string> ForeignPeer(const tcp::endpoint& ours, const tcp::endpoint& peer) {
  if (auto owner = PeerOwner(ours, peer)) {
    if (*owner == ::geteuid()) return std::nullopt;
    return "its socket belongs to user id " + std::to_string(*owner);
  }
  // A local peer is always listed while it is connected: one that is not
  // cannot be vouched for.
  if (Plain(peer.address()).is_loopback()) return "its owner cannot be read";
  return std::nullopt;
}

}  // namespace zelk::proxy
