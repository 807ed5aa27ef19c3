/*
 * Opens a connection to a target through one or more proxies, all over a single IO handler.
 * Connect recurses down the chain so that the far end shakes hands first, and each proxy is asked
 * to reach the next one until the last reaches the target. The handshakes (HTTP CONNECT, SOCKS 4,
 * 4A and 5) are blocking exchanges that raise on refusal. Each must consume exactly its own
 * answer, because the bytes after it belong to the next handshake or to the target.
 */
#include "platform/net/TransparentProxy.h"

#include <arpa/inet.h>

#include "platform/net/Hashes.h"

namespace qvn::net {

void TTransparentProxy::SetChainedProxy(TTransparentProxy* v) {
  if (v == FChainedProxy) return;
  // Walks the new chain before anything changes, so a refused proxy leaves the old link intact.
  // With A chained to B, giving B the proxy A finds B again and raises; a loop would make Connect
  // recurse without end.
  for (TTransparentProxy* p = v; p; p = p->FChainedProxy)
    if (p == this) throw EProxyError("A proxy can not be chained to itself.");
  if (FChainedProxy) FChainedProxy->RemoveFreeNotification(this);
  FChainedProxy = v;
  if (v) v->FreeNotification(this);
}

void TTransparentProxy::Notification(TComponent* AComponent, TOperation Operation) {
  // The link is not owned, so it is cleared when the chained proxy goes. Whatever was chained
  // behind that proxy drops out of this chain too.
  if (Operation == opRemove && AComponent == FChainedProxy) FChainedProxy = nullptr;
  TComponent::Notification(AComponent, Operation);
}

// Later hits overwrite earlier ones, so the enabled proxy furthest down the chain wins: the one
// whose handshake Connect runs first. With no enabled proxy behind it, this one is returned,
// whether or not it is enabled itself.
TTransparentProxy* TTransparentProxy::InnermostEnabled() {
  TTransparentProxy* result = this;
  for (TTransparentProxy* p = FChainedProxy; p; p = p->FChainedProxy)
    if (p->Enabled()) result = p;
  return result;
}

void TTransparentProxy::Connect(TIOHandler& handler, const std::string& host, int port, TIPVersion ipVersion) {
  // The nearest enabled chained proxy must first open the way to this one.
  TTransparentProxy* next = FChainedProxy;
  while (next && !next->Enabled()) next = next->FChainedProxy;
  // The target here is this proxy's own Host and Port, not the caller's. With A chained to B, B is
  // asked for A's address, then A for the final host.
  if (next) next->Connect(handler, Host, Port, IPVersion);
  MakeConnection(handler, host, port, ipVersion);
}

namespace {
// Brackets a bare IPv6 address so its colons stay apart from the port: "::1" and 443 give
// "[::1]:443".
std::string HostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

void TConnectThroughHttpProxy::MakeConnection(TIOHandler& handler, const std::string& host, int port, TIPVersion) {
  std::string target = HostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!Username.empty())
    request += "Proxy-Authorization: Basic " + TEncoderMIME::EncodeString(Username + ":" + Password) + "\r\n";
  request += "\r\n";
  handler.Write(request);
  std::string status = handler.ReadLn();
  // A time-out is reported by this flag, so it is tested before the line is used; below, an empty
  // line would pass for the end of the headers.
  if (handler.ReadLnTimedOut()) throw EReadTimeout();
  // Headers of the answer end with an empty line; a proxy that never ends them is cut off.
  for (int lines = 0;; ++lines) {
    // Allows 100 header lines plus the closing empty one.
    if (lines > 100) throw EProxyError("Proxy answer has too many header lines.");
    std::string line = handler.ReadLn();
    if (handler.ReadLnTimedOut()) throw EReadTimeout();
    if (line.empty()) break;
  }
  // "HTTP/1.x 200 Connection established"
  size_t sp = status.find(' ');
  // For "HTTP/1.1 200 OK" the space is at 8, so three characters from 9 give 200. A missing or
  // unreadable code becomes 0 and is refused below.
  int code = sp == std::string::npos ? 0 : static_cast<int>(StrToIntDef(status.substr(sp + 1, 3), 0));
  if (!StartsText("HTTP/", status) || code < 200 || code > 299) {
    std::string reason = status.empty() ? std::string("no answer") : status;
    throw EProxyError("Proxy refused the connection to " + target + ": " + reason);
  }
}

namespace {
const char* Socks4Reply(int code) {
  switch (code) {
    case 91: return "Request rejected or failed";
    case 92: return "Request rejected because SOCKS server cannot connect to identd on the client";
    case 93: return "Request rejected because the client program and identd report different user-ids";
    default: return "Unknown SOCKS error";
  }
}

const char* Socks5Reply(int code) {
  switch (code) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Unknown SOCKS error";
  }
}
}  // namespace

void TSocksInfo::MakeConnection(TIOHandler& handler, const std::string& host, int port, TIPVersion) {
  // Only two bytes of the port are sent, so 65537 would silently become port 1.
  if (port < 0 || port > 65535) throw ESocksError("Invalid port: " + std::to_string(port));
  switch (Version) {
    case svSocks4:
    case svSocks4A: MakeSocks4(handler, host, port); break;
    case svSocks5: MakeSocks5(handler, host, port); break;
    case svNoSocks: break;
  }
}

void TSocksInfo::MakeSocks4(TIOHandler& handler, const std::string& host, int port) {
  std::string req;
  req += '\x04';
  req += '\x01';  // CONNECT
  // High byte first: 443 goes out as 1, 187.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  bool sendName = false;
  std::string ip;
  // A literal address is sent as it is; otherwise 4A leaves the name to the proxy, while plain
  // SOCKS 4 resolves it locally.
  if (TSocket::IsIPv4(host)) ip = host;
  else if (Version == svSocks4A) sendName = true;
  else ip = TSocket::Resolve(host, Id_IPv4);
  if (sendName) {
    req += std::string("\0\0\0\x01", 4);  // 0.0.0.x: the proxy resolves the name that follows
  } else {
    for (const std::string& part : SplitString(ip, ".")) req += static_cast<char>(StrToInt(part));
  }
  // Both fields end at a zero byte, so one inside them would cut the field short and shift what
  // follows.
  if (Username.find('\0') != std::string::npos || host.find('\0') != std::string::npos)
    throw ESocksError("Invalid SOCKS request");
  req += Username;
  req += '\0';
  if (sendName) {
    req += host;
    req += '\0';
  }
  handler.Write(req);
  // The answer has a fixed eight bytes. Only two are examined, but all must be read off before
  // tunnel data.
  std::string reply = handler.ReadString(8);
  if (static_cast<uint8_t>(reply[0]) != 0) throw ESocksError("Invalid SOCKS answer");
  int code = static_cast<uint8_t>(reply[1]);
  if (code != 90) throw ESocksError(Socks4Reply(code));
}

void TSocksInfo::MakeSocks5(TIOHandler& handler, const std::string& host, int port) {
  bool withAuth = Authentication == saUsernamePassword;
  // Offers no authentication (0) and, with credentials, also user name and password (2); the
  // server picks. The explicit lengths keep the zero bytes in the strings.
  std::string hello = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  handler.Write(hello);
  std::string choice = handler.ReadString(2);
  if (choice[0] != 5) throw ESocksError("Invalid SOCKS answer");
  uint8_t method = static_cast<uint8_t>(choice[1]);
  if (method == 0xFF) throw ESocksError("SOCKS server accepts none of the offered authentication methods");
  if (method == 2) {
    if (!withAuth) throw ESocksError("Invalid SOCKS answer");
    // Each length travels in one byte, so 256 would be sent as 0.
    if (Username.size() > 255 || Password.size() > 255) throw ESocksError("SOCKS user name or password too long");
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(Username.size());
    auth += Username;
    auth += static_cast<char>(Password.size());
    auth += Password;
    handler.Write(auth);
    std::string status = handler.ReadString(2);
    if (status[1] != 0) throw ESocksError("Authentication failed");
  } else if (method != 0) {
    throw ESocksError("Invalid SOCKS answer");
  }
  std::string req("\x05\x01\x00", 3);
  std::string name = host;
  // inet_pton rejects brackets, so "[::1]" is reduced to "::1" first.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  uint8_t addr[16];
  if (TSocket::IsIPv4(name)) {
    req += '\x01';
    for (const std::string& part : SplitString(name, ".")) req += static_cast<char>(StrToInt(part));
  } else if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    // Neither an IPv4 nor an IPv6 literal: the name goes to the proxy unresolved, behind a
    // one-byte length.
    if (name.size() > 255) throw ESocksError("Host name too long for SOCKS");
    req += '\x03';
    req += static_cast<char>(name.size());
    req += name;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  handler.Write(req);
  std::string head = handler.ReadString(4);
  if (head[0] != 5) throw ESocksError("Invalid SOCKS answer");
  int code = static_cast<uint8_t>(head[1]);
  // The bound address that follows is read off even on failure, so the stream stays in step.
  int atyp = static_cast<uint8_t>(head[3]);
  int addrLen = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 ? handler.ReadByte() : -1;
  if (addrLen < 0) throw ESocksError("Invalid SOCKS answer");
  // The extra two bytes are the port, so an IPv4 answer has six bytes left here. For a name,
  // ReadByte has already taken the length byte.
  handler.ReadString(addrLen + 2);
  if (code != 0) throw ESocksError(Socks5Reply(code));
}

}  // namespace qvn::net
