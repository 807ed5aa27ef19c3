// The built-in files the server hands out on its own port: browser scripts, the test page, and
// whatever an application registers beside them. Each file is a class: a class operation
// GetFileName gives the name a request asks for, and an instance gives the content (an embedded
// resource taken as text). The registry is process-wide and holds classes, not instances; a
// response creates one instance per name it serves.
//
// Serving, from any connection thread:
//   std::string body = TqvnWSHTTPResponse::GetResponseMessage("qvnWebSocketsFlash.js,qvnWebSockets.js");
//   // each known name's content followed by CR LF, in the order asked; unknown names add nothing
//
// Adding a file of one's own (usually once at start-up):
//   class TMyPage : public TqvnWSHTTPResponse_Base {
//    public:
//     static std::string GetFileName() { return "my.html"; }
//     std::string GetContent() override { return "<html>...</html>"; }
//   };
//   TqvnWSHTTPResponse::RegisterFileName<TMyPage>();
//
// The four built-ins are registered, in this order, before main() runs (and before any lookup,
// whichever comes first): qvnWebSockets.js, qvnWebSocketsFlash.js, qvnWebSocketsEventSource.js,
// qvnWebSockets.html. Names are compared with ASCII letters folded; the first registered class
// with a matching name wins, so a later registration never shadows a built-in.
//
// Threading: registration and lookups are safe from any thread at any time.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace qvn {

// The base of built-in files the server answers with.
class TqvnWSHTTPResponse_Base : public TObject {
 public:
  // The name a request asks for; the base serves no name.
  static std::string GetFileName() { return ""; }
  // The file's text: the embedded resource ResourceName() decoded as the runtime's resources
  // are ("" for the base, which names none).
  virtual std::string GetContent();

 protected:
  virtual std::string ResourceName() const { return ""; }
};

// A registered class: its class operation and a way to make an instance.
struct TqvnWSHTTPResponseClassRef {
  std::string (*GetFileName)();
  std::unique_ptr<TqvnWSHTTPResponse_Base> (*Create)();
};
using TqvnWSHTTPResponseClass = const TqvnWSHTTPResponseClassRef*;

// The class reference of T (one per class for the life of the program).
template <class T>
TqvnWSHTTPResponseClass qvnHTTPResponseClass() {
  static const TqvnWSHTTPResponseClassRef ref{&T::GetFileName,
                                              [] { return std::unique_ptr<TqvnWSHTTPResponse_Base>(new T); }};
  return &ref;
}

// The registry of built-in files by path.
class TqvnWSHTTPResponse : public TObject {
 public:
  // Appends a class to the process-wide list (a class already listed is not added again).
  static void RegisterFileName(TqvnWSHTTPResponseClass aClass);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(qvnHTTPResponseClass<T>());
  }
  // aFileName: a comma-separated list of names. For each, the content of the first registered
  // class of that name followed by CR LF; "" when no name is known.
  static std::string GetResponseMessage(std::string_view aFileName);
};

// The built-in files.
class TqvnWSProtocol_JS_Base : public TqvnWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qvnWebSockets.js"; }

 protected:
  std::string ResourceName() const override { return "QVN_JS_QVNWEBSOCKETS"; }
};

// The built-in script of the Flash fallback.
class TqvnWSProtocol_JS_Flash : public TqvnWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qvnWebSocketsFlash.js"; }

 protected:
  std::string ResourceName() const override { return "QVN_JS_QVNWEBSOCKETSFLASH"; }
};

// The built-in script of the server-sent events fallback.
class TqvnWSProtocol_JS_EventSource : public TqvnWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qvnWebSocketsEventSource.js"; }

 protected:
  std::string ResourceName() const override { return "QVN_JS_QVNWEBSOCKETSEVENTSOURCE"; }
};

// The base of built-in HTML pages.
class TqvnWSProtocol_HTML_Base : public TqvnWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qvnWebSockets.html"; }

 protected:
  std::string ResourceName() const override { return "QVN_HTML_QVNWEBSOCKETS"; }
};

}  // namespace qvn
