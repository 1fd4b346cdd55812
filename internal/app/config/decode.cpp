#include "internal/app/config/decode.h"

#include "service/config/decode.h"

namespace app::config {

svc::errors::Error Decode(const svc::config::Table& tree, Config& out) {
  svc::config::FieldErrors errors;
  svc::config::Decode(svc::config::Record(tree, errors), out);
  return svc::config::DecodeError(std::move(errors));
}

}  // namespace app::config
