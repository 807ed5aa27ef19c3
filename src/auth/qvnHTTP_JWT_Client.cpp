/*
 * Signs a token from the client's options and reports it, or the failure, through the token
 * events. Start wraps Sign, which stamps the times if a lifetime is set and picks a BuildToken
 * method by algorithm family. That method applies the library path, reads the key, builds the
 * signing input and appends the signature to it. All steps read the same options object, so the
 * times must be stamped before the input is built and the options must not change during a call.
 * The signer objects are created on first use and kept for later tokens.
 */
#include "auth/qvnHTTP_JWT_Client.h"

#include "base/qvnBase_Helpers.h"
#include "platform/rtl/DateTime.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Options

void TqvnHTTP_JWT_Client_HS_Options::Assign(const TPersistent* Source) {
  // Any other source type, or null, fails the cast and goes to the base class.
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Client_HS_Options*>(Source)) {
    FSecret = s->FSecret;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnHTTP_JWT_Client_RS_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Client_RS_Options*>(Source)) {
    // Copies the key lines into this object's own list, so the two option objects share nothing
    // and later edits to one leave the other alone.
    FPrivateKey->Assign(*s->FPrivateKey);
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnHTTP_JWT_Client_ES_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Client_ES_Options*>(Source)) {
    FPrivateKey->Assign(*s->FPrivateKey);
    return;
  }
  TPersistent::Assign(Source);
}

// All three key holders exist from the start and are never replaced, so the getters can return
// references without a null test. Assigning copies into them, which keeps references handed out
// earlier valid.
TqvnHTTP_JWT_Client_Algorithms_Options::TqvnHTTP_JWT_Client_Algorithms_Options()
    : FES(std::make_unique<TqvnHTTP_JWT_Client_ES_Options>()),
      FHS(std::make_unique<TqvnHTTP_JWT_Client_HS_Options>()),
      FRS(std::make_unique<TqvnHTTP_JWT_Client_RS_Options>()) {}

void TqvnHTTP_JWT_Client_Algorithms_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Client_Algorithms_Options*>(Source)) {
    FES->Assign(*s->FES);
    FHS->Assign(*s->FHS);
    FRS->Assign(*s->FRS);
    return;
  }
  TPersistent::Assign(Source);
}

// Header and payload are not created here but by their getters, so code in this class must use
// Header() and Payload() and not the pointers, which may still be null.
TqvnHTTP_JWT_Client_Options::TqvnHTTP_JWT_Client_Options()
    : FAlgorithms(std::make_unique<TqvnHTTP_JWT_Client_Algorithms_Options>()),
      FOpenSSL_Options(std::make_unique<TqvnSocketOpenSSL_Options>()) {}

TqvnHTTP_JWT_Client_Options::~TqvnHTTP_JWT_Client_Options() = default;

TqvnHTTP_JWTHeader& TqvnHTTP_JWT_Client_Options::Header() {
  if (!FHeader) FHeader = std::make_unique<TqvnHTTP_JWTHeader>();
  return *FHeader;
}

TqvnHTTP_JWTPayload& TqvnHTTP_JWT_Client_Options::Payload() {
  if (!FPayload) FPayload = std::make_unique<TqvnHTTP_JWTPayload>();
  return *FPayload;
}

void TqvnHTTP_JWT_Client_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Client_Options*>(Source)) {
    // Reading the source can therefore give it an empty header or payload it did not have yet. Its
    // settings stay as they were, because those new objects hold just the defaults.
    auto& src = const_cast<TqvnHTTP_JWT_Client_Options&>(*s);  // the getters create on first read
    Header().Assign(src.Header());
    Payload().Assign(src.Payload());
    FAlgorithms->Assign(*src.FAlgorithms);
    FRefreshTokenAfter = src.FRefreshTokenAfter;
    FOpenSSL_Options->Assign(*src.FOpenSSL_Options);
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// TqvnHTTPComponentClient_JWT

TqvnHTTPComponentClient_JWT::TqvnHTTPComponentClient_JWT(TComponent* AOwner)
    : TqvnHTTPComponentClientAuthToken_Base(AOwner), FJWTOptions(std::make_unique<TqvnHTTP_JWT_Client_Options>()) {}

TqvnHTTPComponentClient_JWT::~TqvnHTTPComponentClient_JWT() = default;

// The three signer getters follow one pattern: a client that signs with a single family never
// builds the signers of the other two.
TqvnHTTP_JWT_HMAC& TqvnHTTPComponentClient_JWT::JWTHMAC() {
  if (!FJWTHMAC) FJWTHMAC = std::make_unique<TqvnHTTP_JWT_HMAC>();
  return *FJWTHMAC;
}
TqvnHTTP_JWT_RSA& TqvnHTTPComponentClient_JWT::JWTRSA() {
  if (!FJWTRSA) FJWTRSA = std::make_unique<TqvnHTTP_JWT_RSA>();
  return *FJWTRSA;
}
TqvnHTTP_JWT_ES& TqvnHTTPComponentClient_JWT::JWTES() {
  if (!FJWTES) FJWTES = std::make_unique<TqvnHTTP_JWT_ES>();
  return *FJWTES;
}

std::string TqvnHTTPComponentClient_JWT::Sign() {
  TqvnHTTP_JWT_Client_Options& o = *FJWTOptions;
  // With a lifetime of 0 or less, iat and exp stay as the caller set them. With 300 and a clock at
  // 1700000000, iat becomes 1700000000 and exp 1700000300. The sum is made in 64 bits, so a large
  // lifetime does not overflow.
  if (o.RefreshTokenAfter() > 0) {
    const int64_t now = DateTimeToUnix(NowUTC());
    o.Payload().Setiat(now);
    o.Payload().Setexp(now + o.RefreshTokenAfter());
  }
  // The ranges of the three families do not overlap, so at most one branch applies. jwtNone falls
  // through to the empty text, which Start reports as an error.
  const TqvnHTTP_JWT_Algorithm alg = o.Header().alg();
  if (IsJWTAlgorithmHS(alg)) return BuildTokenHS();
  if (IsJWTAlgorithmRS(alg)) return BuildTokenRS();
  if (IsJWTAlgorithmES(alg)) return BuildTokenES();
  return {};
}

void TqvnHTTPComponentClient_JWT::Start() {
  std::string token;
  // The try block covers signing alone. The success event is fired after it, so an exception from
  // an OnAuthToken handler is not mistaken for a signing failure and reported a second time as
  // "JWT Error".
  try {
    token = Sign();
  } catch (const std::exception& e) {
    DoAuthTokenErrorEvent("JWT Error", e.what(), "");
    return;
  }
  // Reached without an exception when the header's algorithm is still jwtNone, the default.
  if (token.empty()) {
    DoAuthTokenErrorEvent("JWT Error", "JWT Token cannot be empty.", "");
    return;
  }
  DoAuthTokenEvent("Bearer", token, "");
}

void TqvnHTTPComponentClient_JWT::ApplyOpenSSLPath() {
  const TqvnSocketOpenSSL_Options& ssl = FJWTOptions->OpenSSL_Options();
  // oslpNone makes no call, which leaves whatever path was set earlier in force.
  switch (ssl.LibPath()) {
    case oslpDefaultFolder: qvnSetOpenSSLPath(qvnGetApplicationPath()); break;
    case oslpCustomPath: qvnSetOpenSSLPath(ssl.LibPathCustom()); break;
    case oslpNone: break;
  }
}

std::string TqvnHTTPComponentClient_JWT::SigningInput() {
  // Each call builds both JSON texts again, so a token builder calls this once and keeps the
  // result.
  return JWTSigningInput(FJWTOptions->Header().JSONText(), FJWTOptions->Payload().JSONText());
}

namespace {
// Copies byte for byte with no conversion or terminator, so the signature covers exactly the
// characters that appear in the token.
TBytes ToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
}  // namespace

std::string TqvnHTTPComponentClient_JWT::BuildTokenHS() {
  // Comes before the signer is used, so that the configured folder is known by the time the crypto
  // library is needed. The RS and ES builders keep the same order.
  ApplyOpenSSLPath();
  const TBytes key = ToBytes(FJWTOptions->Algorithms().HS().Secret());
  // This one string is both signed and placed in the token. Building it a second time for the
  // result would risk a text that the signature does not match.
  const std::string input = SigningInput();
  TqvnHTTP_JWT_HMAC& s = JWTHMAC();
  TBytes signature;
  switch (FJWTOptions->Header().alg()) {
    case jwtHS256: signature = s.SignHMAC256(ToBytes(input), key); break;
    case jwtHS384: signature = s.SignHMAC384(ToBytes(input), key); break;
    case jwtHS512: signature = s.SignHMAC512(ToBytes(input), key); break;
    // Sign never gets here, since it calls this method for the HS range only; a derived class
    // calling it directly with another algorithm does.
    default: throw EqvnJWTError("Unsupported signing algorithm!");
  }
  return input + "." + BytesToBase64URL(signature);
}

std::string TqvnHTTPComponentClient_JWT::BuildTokenRS() {
  ApplyOpenSSLPath();
  // The key is PEM text and is handed over as its raw characters; parsing it is left to the
  // signer.
  const TBytes key = ToBytes(FJWTOptions->Algorithms().RS().PrivateKeyText());
  const std::string input = SigningInput();
  TqvnHTTP_JWT_RSA& s = JWTRSA();
  TBytes signature;
  // The switch reads the same alg that SigningInput has just written into the header JSON, so the
  // token names the algorithm it is really signed with.
  switch (FJWTOptions->Header().alg()) {
    case jwtRS256: signature = s.SignRSA256(ToBytes(input), key); break;
    case jwtRS384: signature = s.SignRSA384(ToBytes(input), key); break;
    case jwtRS512: signature = s.SignRSA512(ToBytes(input), key); break;
    default: throw EqvnJWTError("Unsupported signing algorithm!");
  }
  return input + "." + BytesToBase64URL(signature);
}

std::string TqvnHTTPComponentClient_JWT::BuildTokenES() {
  ApplyOpenSSLPath();
  const TBytes key = ToBytes(FJWTOptions->Algorithms().ES().PrivateKeyText());
  const std::string input = SigningInput();
  TqvnHTTP_JWT_ES& s = JWTES();
  TBytes signature;
  switch (FJWTOptions->Header().alg()) {
    case jwtES256: signature = s.SignES256(ToBytes(input), key); break;
    case jwtES384: signature = s.SignES384(ToBytes(input), key); break;
    case jwtES512: signature = s.SignES512(ToBytes(input), key); break;
    default: throw EqvnJWTError("Unsupported signing algorithm!");
  }
  // The signature is the third segment, encoded like the first two, and completes the
  // "header.payload.signature" form that SplitJWT takes apart.
  return input + "." + BytesToBase64URL(signature);
}

}  // namespace qvn
