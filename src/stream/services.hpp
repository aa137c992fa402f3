#pragma once
// The layer-4 service group of a worker: one TCP accept task or UDP receive task per service,
// started from the sockets bound before the privilege drop.

#include <vector>

#include "core/error.hpp"
#include "serving/drain.hpp"
#include "stream/prebound_stream.hpp"
#include "stream/runtime.hpp"

namespace kirvo::stream {

// Takes every descriptor over and returns at once; the tasks begin when the runtime first runs
// them. A stream with both descriptors is served as TCP (its UDP descriptor is closed), one with
// none is skipped. Only TCP connections count towards the group's drain. Fails with the Io error
// of registering a descriptor with the runtime: the services already started then end without a
// message and the descriptors not yet handled are closed.
core::Result<serving::ActiveServices> start_stream_services(std::vector<PreboundStream> streams,
                                                            const StreamRuntime& runtime);

}  // namespace kirvo::stream
