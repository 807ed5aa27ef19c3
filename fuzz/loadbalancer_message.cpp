// The load-balancer message readers on arbitrary input: each reader either takes the input or
// refuses it with its own exception, never crashes, and whatever well-formed text it takes writes
// back to a form that reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"
#include "platform/rtl/CodePages.h"

using namespace qvn;

namespace {

template <class M, class Same>
void RoundTrip(std::string_view text, Same same) {
  M m;
  try {
    m.Read(text);
  } catch (const TqvnWSLoadBalancerException&) {
    return;
  }
  std::string written;
  try {
    written = m.Write();
  } catch (const TqvnWSLoadBalancerException&) {
    return;  // escaping may grow a head past what three digits count
  }
  M again;
  again.Read(written);
  // Ill-formed UTF-8 in a value is written as U+FFFD, as the text model has it.
  if (IsValidUTF8(text) && !same(m, again)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvnLBMessageMethod(text);

  RoundTrip<TqvnWSLoadBalancerMessage>(text, [](auto& a, auto& b) {
    return a.Guid() == b.Guid() && a.Channel() == b.Channel() && a.Protocol() == b.Protocol() &&
           a.Include() == b.Include() && a.Exclude() == b.Exclude() && a.Text() == b.Text();
  });
  RoundTrip<TqvnWSLoadBalancerClientConnection>(text, [](auto& a, auto& b) {
    return a.Active() == b.Active() && a.Guid() == b.Guid() && a.IP() == b.IP() && a.Channel() == b.Channel() &&
           a.Protocol() == b.Protocol();
  });
  RoundTrip<TqvnWSLoadBalancerServerBinding>(
      text, [](auto& a, auto& b) { return a.Host() == b.Host() && a.Port() == b.Port() && a.SSL() == b.SSL(); });
  RoundTrip<TqvnWSLoadBalancerServerData>(text, [](auto& a, auto& b) { return a.Guid() == b.Guid(); });

  TMemoryStream stream;
  stream.WriteBuffer(data, static_cast<int64_t>(size));
  TqvnWSLoadBalancerBinary binary;
  try {
    binary.Read(stream);
  } catch (const TqvnWSLoadBalancerException&) {
    if (stream.Size() != static_cast<int64_t>(size)) abort();  // a refusal keeps the stream
    return 0;
  }
  const int64_t payload = stream.Size();
  binary.Write(stream);
  TqvnWSLoadBalancerBinary again;
  again.Read(stream);
  if (again.Guid() != binary.Guid() || stream.Size() != payload) abort();
  return 0;
}
