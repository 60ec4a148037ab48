#pragma once
// Package streams in a stream container: the container and its UDP tunnel
// as the package stream's host, and the stream as the container's carrier.

#include <memory>

#include "tolm_yro/stream/builders.h"

namespace tolm_yro::stream {

// Makes a package stream for each established package connection; the
// stack's stream manager uses it unless told otherwise.
std::shared_ptr<PackageStreamFactory> make_package_streams();

}  // namespace tolm_yro::stream
