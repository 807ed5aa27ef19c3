// The runtime's own SHA-2 (FIPS 180-4), used where the OpenSSL path is not available.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/rtl/SysUtils.h"

namespace qvn::rtl {

TBytes SHA256(const void* data, size_t size);
TBytes SHA384(const void* data, size_t size);
TBytes SHA512(const void* data, size_t size);

}  // namespace qvn::rtl
