// An echo server on Boost.Beast, written for the server benchmark only: the strongest C++ peer
// we could build from Debian's packages. Each connection is an asynchronous read-echo loop; the
// connections are dealt round-robin over --threads io_contexts, one thread each (Beast's own
// advice for throughput: no locks between threads); no compression, no time-outs, no TLS, as the
// other servers of the table run.
//
//   beast_echo [--threads N]      prints "LISTENING <port>" once it accepts on 127.0.0.1
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : Ws(std::move(s)) {}

  void Run() {
    Ws.read_message_max(64u << 20);
    Ws.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    Ws.async_read(Buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->Ws.text(self->Ws.got_text());
      self->Ws.async_write(self->Buffer.data(), [self](beast::error_code ec2, std::size_t) {
        if (ec2) return;
        self->Buffer.consume(self->Buffer.size());
        self->Read();
      });
    });
  }

  websocket::stream<beast::tcp_stream> Ws;
  beast::flat_buffer Buffer;
};

void Accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts, size_t next) {
  asio::io_context& target = *contexts[next % contexts.size()];
  acceptor.async_accept(target, [&acceptor, &contexts, next](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Run();
    }
    Accept(acceptor, contexts, next + 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < std::max(1, threads); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& c : contexts) work.push_back(asio::make_work_guard(*c));
  asio::io_context& ioc = *contexts[0];
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("LISTENING %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  Accept(acceptor, contexts, 0);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < contexts.size(); ++i) pool.emplace_back([c = contexts[i].get()] { c->run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
