// Enumerations shared by the socket, WebSocket, server, client and load-balancer subsystems.
// Member order is part of the contract (code dispatches on ordinals): never reorder.
#pragma once

namespace qvn {

// How a connection frames its messages on the wire.
enum TwsTransport {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

// The WebSocket protocol version (RFC 6455, the Hixie-76 draft, RFC 8441) a client or server speaks.
enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };

// Which side of a connection a component is.
enum TwsApplicationMode { appNone, appServer, appClient };

// Where component events run: neNoSync in the socket/timer thread that produced them,
// neAsynchronous queued to the main thread (the producer goes on), neSynchronous in the main
// thread while the producer waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

// Which fragmented messages reach the application: only reassembled buffers, only the
// fragments as they arrive, or both.
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// Position of a piece in a streamed (fragmented) write.
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Priority of a queued outgoing message (qmNone = written at once, not queued).
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

// Authentication schemes of WebSocket clients and servers.
enum TwsAuthentication { authNone, authSession, authURL, authBasic, authOAuth2, authJWT, authOAuth2Provider };

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

// The TLS engine behind a secure connection.
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };

enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// The role a TLS handler is configured for.
enum TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

// Message kinds of the frame codec; the wire values are mapped by the codec, not by these ordinals.
enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

}  // namespace qvn
