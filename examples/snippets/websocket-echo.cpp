// A WebSocket echo server and a client of it in one program.
// Usage: websocket-echo [PORT]
#include <chrono>
#include <future>
#include <iostream>

#include "client/qvnWebSocket_Client.h"
#include "server/qvnWebSocket_Server.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::stoi(argv[1]) : 8080;

  qvn::TqvnWSHTTPServer server;
  server.SetPort(port);
  server.SetNotifyEvents(qvn::neNoSync);  // events run in the socket threads: no event loop here
  server.OnMessage = [](qvn::TqvnWSConnection* c, const std::string& text) { c->WriteData(text); };
  server.SetActive(true);

  std::promise<std::string> echo;
  qvn::TqvnWSClient client;
  client.SetNotifyEvents(qvn::neNoSync);
  client.OnMessage = [&](qvn::TqvnWSConnection*, const std::string& text) { echo.set_value(text); };
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  if (!client.Connect(5000)) return 1;  // waits for the handshake
  client.WriteData("hello");
  std::future<std::string> answer = echo.get_future();
  const bool got = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  std::cout << (got ? "echo: " + answer.get() : std::string("no echo")) << '\n';
  client.Disconnect(5000);
  server.SetActive(false);
  return got ? 0 : 1;
}
