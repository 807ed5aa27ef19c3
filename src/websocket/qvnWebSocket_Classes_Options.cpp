/*
 * Copies option records from one owner to another through Assign. A record takes over the fields
 * when the source has its own type and otherwise hands the source to its base class. Nested
 * records are created by the constructors and copied by value into the existing objects, so two
 * owners never share one, and pointers to a nested record stay valid after an Assign.
 */
#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Option records

#define QVN_ASSIGN_BEGIN(Class)                        \
  void Class::Assign(const TPersistent* Source) {      \
    if (auto* s = dynamic_cast<const Class*>(Source)) {
// The return belongs to the matching type, so the base is reached only when the cast failed. A
// null Source ends up there as well, because dynamic_cast turns null into null.
#define QVN_ASSIGN_END(Base) \
  return;                    \
  }                          \
  Base::Assign(Source);      \
  }

// The lines between the two macros are the body of the if; s is the cast source declared by the
// opening macro.
QVN_ASSIGN_BEGIN(TqvnWSQueue)
FLevel = s->FLevel;
QVN_ASSIGN_END(TPersistent)

TqvnWSQueueOptions::TqvnWSQueueOptions()
    : FBinary(std::make_unique<TqvnWSQueue>()), FPing(std::make_unique<TqvnWSQueue>()),
      FText(std::make_unique<TqvnWSQueue>()) {}

QVN_ASSIGN_BEGIN(TqvnWSQueueOptions)
FBinary->Assign(*s->FBinary);
// Goes through the nested object's own Assign; copying the unique_ptr is not possible, and moving
// it would empty the source.
FPing->Assign(*s->FPing);
FText->Assign(*s->FText);
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSHeartBeat_Options)
FEnabled = s->FEnabled;
FInterval = s->FInterval;
FTimeout = s->FTimeout;
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSWatchDogMonitorServer_Options)
FEnabled = s->FEnabled;
FTimeout = s->FTimeout;
QVN_ASSIGN_END(TPersistent)

TqvnWSWatchDogServer_Options::TqvnWSWatchDogServer_Options()
    : FMonitor(std::make_unique<TqvnWSWatchDogMonitorServer_Options>()) {}

void TqvnWSWatchDogServer_Options::Assign(const TPersistent* Source) {
  // Unlike the macro form, the base part is copied first for any source. A plain
  // TqvnWSWatchDog_Options therefore still passes on the shared settings, and FMonitor keeps its
  // values.
  TqvnWSWatchDog_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSWatchDogServer_Options*>(Source)) FMonitor->Assign(*s->FMonitor);
}

QVN_ASSIGN_BEGIN(TqvnWSConnections_Options)
FEnabled = s->FEnabled;
FCacheSize = s->FCacheSize;
FGroupLevel = s->FGroupLevel;
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSChannels_Options)
FEnabled = s->FEnabled;
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSConnectionsFree_Options)
FEnabled = s->FEnabled;
FInterval = s->FInterval;
QVN_ASSIGN_END(TPersistent)

TqvnWSOptimization_Options::TqvnWSOptimization_Options()
    : FConnections(std::make_unique<TqvnWSConnections_Options>()),
      FChannels(std::make_unique<TqvnWSChannels_Options>()),
      FConnectionsFree(std::make_unique<TqvnWSConnectionsFree_Options>()) {}

QVN_ASSIGN_BEGIN(TqvnWSOptimization_Options)
FConnections->Assign(*s->FConnections);
FChannels->Assign(*s->FChannels);
FConnectionsFree->Assign(*s->FConnectionsFree);
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSDrafts)
FHixie76 = s->FHixie76;
QVN_ASSIGN_END(TPersistent)

TqvnWSSpecifications::TqvnWSSpecifications() : FDrafts(std::make_unique<TqvnWSDrafts>()) {}

QVN_ASSIGN_BEGIN(TqvnWSSpecifications)
FDrafts->Assign(*s->FDrafts);
FRFC6455 = s->FRFC6455;
FRFC8441 = s->FRFC8441;
QVN_ASSIGN_END(TPersistent)

void TqvnWSLogFile::Assign(const TPersistent* Source) {
  TqvnTCPLogFile::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSLogFile*>(Source)) FUnMaskFrames = s->FUnMaskFrames;
}

void TqvnOpenSSLServer_Options::Assign(const TPersistent* Source) {
  // The base copies the general OpenSSL settings; FECDHE changes only if the source is a server
  // record too.
  TqvnTCPOpenSSL_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnOpenSSLServer_Options*>(Source)) FECDHE = s->FECDHE;
}

TqvnWSSSL_Options::TqvnWSSSL_Options() : FOpenSSL_Options(std::make_unique<TqvnOpenSSLServer_Options>()) {}

void TqvnWSSSL_Options::Assign(const TPersistent* Source) {
  TqvnTCPTLS_Options_Base::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSSSL_Options*>(Source)) {
    // A source of another TLS options type leaves both the OpenSSL record and the port as they
    // were.
    FOpenSSL_Options->Assign(*s->FOpenSSL_Options);
    FPort = s->FPort;
  }
}

QVN_ASSIGN_BEGIN(TqvnWSAuthentication_Options)
FEnabled = s->FEnabled;
QVN_ASSIGN_END(TPersistent)

void TqvnWSAuthentication_Token::Assign(const TPersistent* Source) {
  TqvnWSAuthentication_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSAuthentication_Token*>(Source)) {
    FAuthName = s->FAuthName;
    FAuthToken = s->FAuthToken;
  }
}

#undef QVN_ASSIGN_BEGIN
#undef QVN_ASSIGN_END

}  // namespace qvn
