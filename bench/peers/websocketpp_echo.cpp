// An echo server on websocketpp (asio transport, no TLS), written for the server benchmark only.
// One io_service run by --threads threads; messages go back with the opcode they came with.
//
//   websocketpp_echo [--threads N]      prints "LISTENING <port>" once it accepts on 127.0.0.1
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using Server = websocketpp::server<websocketpp::config::asio>;

int main(int argc, char** argv) {
  int threads = 4;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  Server server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_max_message_size(64u << 20);
  // Nagle off as in every other server of the table; the socket is open only once TCP is up.
  server.set_tcp_post_init_handler([&server](websocketpp::connection_hdl hdl) {
    boost::system::error_code ignored;
    server.get_con_from_hdl(hdl)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_message_handler([&server](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
    websocketpp::lib::error_code ec;
    server.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
  });
  server.set_listen_backlog(4096);
  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::system::error_code ec;
  auto ep = server.get_local_endpoint(ec);
  std::printf("LISTENING %u\n", static_cast<unsigned>(ep.port()));
  std::fflush(stdout);
  server.start_accept();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&server] { server.run(); });
  server.run();
  for (auto& t : pool) t.join();
}
