// The bulk refresh pass: the same names as the serial pass (of the same width), read through one
// cursor and written only where the stored "_name" differs, in unordered bulk writes of `batch`
// updates. It leaves the collection as the serial pass would: a node whose "_id" or "name" cannot
// be read as text fails the whole pass before anything is written, and a node stored with an
// ObjectId "_id" is not written (the serial pass's filter by its text matches nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/app/bll/b_task.h"
#include "service/base/errors/error.h"
#include "service/store/client.h"

namespace app::bll {

// The largest batch FerretDB 1.24 takes (measured): a bulk write of 99 updates, made while the
// pass's cursor is open on the same client, or of 100 or more at any time, holds every connection
// of the server's storage and hangs it for all its clients until it is restarted.
inline constexpr std::int32_t kFerretDBLargestBatch = 98;

// Asked before every bulk write; an error ends the pass there (the refresh lease uses it).
using WriteGate = std::function<svc::errors::Error()>;

// One bulk pass over the collection "node" of `database`, the names compared and written with
// `width` digits at least (MakeSortableName); `stats` says what it did, also when it ended early
// (the nodes read and the names written until then). The error is null unless the pass could not
// read to its end (or `gate` stopped it; a pass the gate stopped counts as read, as a serial pass
// does). `clock` times the pass.
[[nodiscard]] svc::errors::Error UpdateNamesInBulk(
    const svc::store::Client& db, const std::string& database, std::int32_t batch, int width,
    PassStats& stats, const WriteGate& gate = {},
    const svc::clock::Clock& clock = *svc::clock::System());

}  // namespace app::bll
