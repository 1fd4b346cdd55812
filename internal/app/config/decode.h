// Decoding of a loaded tree into the service's Config: its own fields, then the shared records
// (service/config/decode.h has the conversions and the error texts).
#pragma once

#include "internal/app/config/config.h"
#include "service/base/errors/error.h"
#include "service/config/tree.h"

namespace app::config {

// Decodes the tree into `out` (which should start as a fresh Config). On failure the error
// lists every field error (svc::config::DecodeError); `out` then holds whatever did convert.
[[nodiscard]] svc::errors::Error Decode(const svc::config::Table& tree, Config& out);

}  // namespace app::config
