#include "server/qvnWebSocket_Server_Options.h"

#include "base/qvnBase_Helpers.h"

namespace qvn {

// Opens Assign and casts the source to the class, leaving it in s for the lines that follow. The
// cast also accepts derived classes, of which only the listed fields are copied; a null source
// fails it. A field added to a class must be added to its list too, or Assign leaves the target's
// old value without any error.
#define QVN_SRV_ASSIGN_BEGIN(Class)                    \
  void Class::Assign(const TPersistent* Source) {      \
    if (auto* s = dynamic_cast<const Class*>(Source)) {
// Closes what the opening macro began, so the two must be used as a pair. The return keeps a
// successful copy from also reaching TPersistent::Assign.
#define QVN_SRV_ASSIGN_END \
  return;                  \
  }                        \
  TPersistent::Assign(Source); \
  }

// Reading the value also corrects it: zero or a negative number is stored back as 1, so a caller
// never gets a timeout below 1.
int32_t TqvnWSOptionsServer::ReadTimeOut() {
  if (FReadTimeOut <= 0) FReadTimeOut = 1;
  return FReadTimeOut;
}

QVN_SRV_ASSIGN_BEGIN(TqvnWSOptionsServer)
FReadTimeOut = s->FReadTimeOut;
FWriteTimeOut = s->FWriteTimeOut;
FJavascriptFiles = s->FJavascriptFiles;
FHTMLFiles = s->FHTMLFiles;
FCleanDisconnect = s->FCleanDisconnect;
FRaiseDisconnectExceptions = s->FRaiseDisconnectExceptions;
FValidateUTF8 = s->FValidateUTF8;
FFragmentedMessages = s->FFragmentedMessages;
FMaxPendingWrite = s->FMaxPendingWrite;
FMaxPendingWriteTotal = s->FMaxPendingWriteTotal;
FMaxMessageSize = s->FMaxMessageSize;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSThreadPool_Options)
FMaxThreads = s->FMaxThreads;
FPoolSize = s->FPoolSize;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSIOHandler_IOCP_Options)
FIOCPThreads = s->FIOCPThreads;
FTimeOut = s->FTimeOut;
FWorkOpThreads = s->FWorkOpThreads;
QVN_SRV_ASSIGN_END

TqvnWSIOHandler_Options::TqvnWSIOHandler_Options() : FIOCP(std::make_unique<TqvnWSIOHandler_IOCP_Options>()) {}

QVN_SRV_ASSIGN_BEGIN(TqvnWSIOHandler_Options)
FIOHandlerType = s->FIOHandlerType;
// Each object owns its nested options through a unique_ptr, so the contents are copied and not the
// pointer. Pointers to the target's nested object stay valid after an Assign.
FIOCP->Assign(s->FIOCP.get());
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSSecurity_Options)
FOriginsAllowed = s->FOriginsAllowed;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSAuthenticationServer_JWT)
FJWT = s->FJWT;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSAuthenticationServer_OAuth)
FOAuth2 = s->FOAuth2;
FOAuth2Provider = s->FOAuth2Provider;
QVN_SRV_ASSIGN_END

TqvnWSAuthenticationServer_Options::TqvnWSAuthenticationServer_Options()
    : FURL(std::make_unique<TqvnWSAuthenticationServer_URL>()),
      FSession(std::make_unique<TqvnWSAuthenticationServer_Session>()),
      FBasic(std::make_unique<TqvnWSAuthenticationServer_Basic>()),
      FJWT(std::make_unique<TqvnWSAuthenticationServer_JWT>()),
      FOAuth(std::make_unique<TqvnWSAuthenticationServer_OAuth>()) {}

QVN_SRV_ASSIGN_BEGIN(TqvnWSAuthenticationServer_Options)
FEnabled = s->FEnabled;
FAllowNonAuth = s->FAllowNonAuth;
// The user list is copied through its text form, which replaces the target's entries instead of
// adding to them.
FAuthUsers.SetText(s->FAuthUsers.Text());
FURL->Assign(s->FURL.get());
FSession->Assign(s->FSession.get());
FBasic->Assign(s->FBasic.get());
FJWT->Assign(s->FJWT.get());
FOAuth->Assign(s->FOAuth.get());
QVN_SRV_ASSIGN_END

std::string TqvnWSConnectionAuthentication::SessionID() {
  // The id is created on first request and then kept, so later calls return the same one.
  if (FSessionID.empty()) FSessionID = qvnNewGuid();
  return FSessionID;
}

// Takes the id field as it is. If the source has not created one yet, both objects stay empty and
// each makes a different id when first asked.
QVN_SRV_ASSIGN_BEGIN(TqvnWSConnectionAuthentication)
FAuthenticated = s->FAuthenticated;
FAuthType = s->FAuthType;
FUser = s->FUser;
FPassword = s->FPassword;
FSessionID = s->FSessionID;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSFallBack_Flash)
FEnabled = s->FEnabled;
FDomain = s->FDomain;
FPorts = s->FPorts;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSFallBack_SSE)
FEnabled = s->FEnabled;
FRetry = s->FRetry;
QVN_SRV_ASSIGN_END

TqvnWSFallBack_Options::TqvnWSFallBack_Options()
    : FFlash(std::make_unique<TqvnWSFallBack_Flash>()), FServerSentEvents(std::make_unique<TqvnWSFallBack_SSE>()) {}

// Both nested objects exist from the constructor on, so they can be assigned without a null check.
QVN_SRV_ASSIGN_BEGIN(TqvnWSFallBack_Options)
FFlash->Assign(s->FFlash.get());
FServerSentEvents->Assign(s->FServerSentEvents.get());
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSHTTP2AlternateService)
FEnabled = s->FEnabled;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnHTTP2ServerEvents)
FOnConnect = s->FOnConnect;
FOnDisconnect = s->FOnDisconnect;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnHTTP2ServerSettings)
FHeaderTableSize = s->FHeaderTableSize;
FEnablePush = s->FEnablePush;
FMaxConcurrentStreams = s->FMaxConcurrentStreams;
FInitialWindowSize = s->FInitialWindowSize;
FMaxFrameSize = s->FMaxFrameSize;
FMaxHeaderListSize = s->FMaxHeaderListSize;
FEnableConnectProtocol = s->FEnableConnectProtocol;
QVN_SRV_ASSIGN_END

TqvnWSHTTP2Server_Options::TqvnWSHTTP2Server_Options()
    : FAltSvc(std::make_unique<TqvnWSHTTP2AlternateService>()),
      FEvents(std::make_unique<TqvnHTTP2ServerEvents>()),
      FSettings(std::make_unique<TqvnHTTP2ServerSettings>()) {}

// Events are copied along with the settings, so the target calls the same connect and disconnect
// handlers as the source.
QVN_SRV_ASSIGN_BEGIN(TqvnWSHTTP2Server_Options)
FEnabled = s->FEnabled;
FFragmentedData = s->FFragmentedData;
FAltSvc->Assign(s->FAltSvc.get());
FEvents->Assign(s->FEvents.get());
FSettings->Assign(s->FSettings.get());
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnHTTPUploadFilesServer)
FMinSize = s->FMinSize;
FRemoveBoundaries = s->FRemoveBoundaries;
FSaveDirectory = s->FSaveDirectory;
FStreamType = s->FStreamType;
FMaxUploadSize = s->FMaxUploadSize;
FMaxFolderSize = s->FMaxFolderSize;
QVN_SRV_ASSIGN_END

QVN_SRV_ASSIGN_BEGIN(TqvnWSLoadBalancerServer_Options)
FEnabled = s->FEnabled;
FHost = s->FHost;
FPort = s->FPort;
FAutoRestart = s->FAutoRestart;
FAutoRegisterBindings = s->FAutoRegisterBindings;
// The guid is copied too, so two servers given the same options would register with the balancer
// under the same one.
FGuid = s->FGuid;
FBindings.SetText(s->FBindings.Text());
QVN_SRV_ASSIGN_END

}  // namespace qvn
