// The emulator's RPC server on the Windows RPC runtime: serves IEngineChannel on
// "ncalrpc" "IOrvelService" and hands every call to an engine.
#pragma once

#include <expected>
#include <string>

#include "engine.h"

namespace zentile::emulator {

// Registers the interface on its endpoint and starts listening; calls then run on the
// runtime's threads, several at once. One server per process: the procedures reach
// `engine` through process-wide state, which must outlive the server.
std::expected<void, std::string> start_server(engine &engine);

// Blocks until the server stops listening (stop_server, or the process ends).
void wait_for_server();

// Stops listening; calls in flight complete first.
void stop_server();

}  // namespace zentile::emulator
