// Exceptions, text formatting and small string helpers of the runtime.
#pragma once
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

using TBytes = std::vector<uint8_t>;

// The root of every error the library raises. The message is UTF-8 text.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string m) { FMessage = std::move(m); }
  const char* what() const noexcept override { return FMessage.c_str(); }
  // The class name as the runtime's type information gives it, without namespace.
  virtual std::string ClassName() const;
  // A copy of the same dynamic type: error records and queues keep raised errors beyond the throw.
  virtual Exception* Clone() const { return new Exception(*this); }
  [[noreturn]] virtual void Raise() const { throw *this; }

 private:
  std::string FMessage;
};

// Declares an exception class with the copy and re-raise operations every class needs.
#define QVN_DECLARE_EXCEPTION(Name, Base)                                  \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    Exception* Clone() const override { return new Name(*this); }          \
    [[noreturn]] void Raise() const override { throw *this; }              \
  }

QVN_DECLARE_EXCEPTION(EConvertError, Exception);
QVN_DECLARE_EXCEPTION(EListError, Exception);
QVN_DECLARE_EXCEPTION(EResNotFound, Exception);
QVN_DECLARE_EXCEPTION(EArgumentException, Exception);
QVN_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
QVN_DECLARE_EXCEPTION(EAbort, Exception);
QVN_DECLARE_EXCEPTION(EStreamError, Exception);
QVN_DECLARE_EXCEPTION(EFOpenError, EStreamError);
QVN_DECLARE_EXCEPTION(EFCreateError, EStreamError);
QVN_DECLARE_EXCEPTION(EReadError, EStreamError);
QVN_DECLARE_EXCEPTION(EWriteError, EStreamError);
QVN_DECLARE_EXCEPTION(EThread, Exception);
QVN_DECLARE_EXCEPTION(EInvalidOperation, Exception);
QVN_DECLARE_EXCEPTION(ENotSupportedException, Exception);

// An operating-system error with its code.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int code) : Exception(std::move(message)), ErrorCode(code) {}
  Exception* Clone() const override { return new EOSError(*this); }
  [[noreturn]] void Raise() const override { throw *this; }
  int ErrorCode;
};
[[noreturn]] void RaiseLastOSError(int code);

// The class name of any polymorphic object, without namespace ("TqvnWSClient").
std::string ClassNameOf(const std::type_info& type);

namespace detail {
template <typename T>
std::string FormatArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    std::ostringstream s;
    s << v;
    return s.str();
  }
}
std::string FormatImpl(std::string_view fmt, const std::vector<std::string>& args,
                       const std::vector<long long>& ints, const std::vector<bool>& isInt);
template <typename T>
constexpr bool kIsInt = std::is_integral_v<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, bool> &&
                        !std::is_same_v<std::decay_t<T>, char>;
}  // namespace detail

// The runtime's Format: %s, %d, %u, %x (lower case), %X (upper case), with optional width and
// zero fill, and %%,
// taking arguments in order. A missing argument leaves the specifier as written.
template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::vector<std::string> texts{detail::FormatArg(args)...};
  std::vector<long long> ints{[&] {
    if constexpr (detail::kIsInt<Args>) return static_cast<long long>(args);
    else return 0LL;
  }()...};
  std::vector<bool> isInt{detail::kIsInt<Args>...};
  return detail::FormatImpl(fmt, texts, ints, isInt);
}

// ASCII case rules: the Parts compare protocol tokens, which are ASCII.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool StartsStr(std::string_view prefix, std::string_view s);
// Position of part in s without regard to case, or npos.
size_t PosText(std::string_view part, std::string_view s, size_t from = 0);
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to, bool ignoreCase = false);
std::vector<std::string> SplitString(std::string_view s, std::string_view delimiter);

std::string IntToStr(long long v);
std::string IntToHex(unsigned long long v, int digits);
// Decimal text to integer; raises EConvertError "'<text>' is not a valid integer value".
long long StrToInt(std::string_view s);
long long StrToIntDef(std::string_view s, long long def);
bool TryStrToInt(std::string_view s, long long& v);
std::string BoolToStr(bool v, bool useBoolStrs = false);

// Random bytes from the operating system's cryptographic source.
void RandomBytes(void* dest, size_t count);
TBytes RandomBytes(size_t count);

// A 128-bit globally unique identifier.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0, D3 = 0;
  uint8_t D4[8] = {};
};
// A new random (version 4) GUID.
TGUID CreateGUID();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GUIDToString(const TGUID& g);

// Path helpers.
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExtractFilePath(std::string_view fileName);
std::string ExtractFileName(std::string_view fileName);
std::string ExtractFileExt(std::string_view fileName);
bool FileExists(const std::string& fileName);
bool DirectoryExists(const std::string& dir);
bool ForceDirectories(const std::string& dir);
// The running program's file name.
std::string ParamStr0();

void Sleep(unsigned ms);

}  // namespace qvn
