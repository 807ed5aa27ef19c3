// A connected pair of plain IO handlers over loopback TCP, for tests that drive both ends.
#pragma once
#include <memory>

#include "platform/net/IOHandler.h"

namespace qvn::net::test {

struct HandlerPair {
  std::unique_ptr<TIOHandlerSocket> Client = std::make_unique<TIOHandlerSocket>();
  std::unique_ptr<TIOHandlerSocket> Server = std::make_unique<TIOHandlerSocket>();

  explicit HandlerPair(TIPVersion v = Id_IPv4) {
    TSocket listener;
    listener.Bind(v == Id_IPv6 ? "::1" : "127.0.0.1", 0, v);
    listener.Listen(4);
    Client->Host = v == Id_IPv6 ? "::1" : "127.0.0.1";
    Client->Port = listener.LocalPort();
    Client->IPVersion = v;
    Client->Open();
    TSocket accepted = listener.Accept(5000);
    Server->AttachSocket(std::move(accepted));
    Client->ReadTimeout = 5000;
    Server->ReadTimeout = 5000;
  }
};

}  // namespace qvn::net::test
