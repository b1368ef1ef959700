// The narrow interface between the generic library and the local RPC transport of one
// platform. Each platform implements it in its own folder (linux/, windows/); the
// exported functions and the call pipeline see nothing else of the transport, and no
// platform header.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace zentile::rpc {

// The binding record of one context. What it holds is the platform's own (the Windows
// runtime's strings and handle; the Linux transport's client of the endpoint), so that
// nothing here has the shape of one platform. A new record is unbound.
struct rpc_data;

// A new, unbound record; null when there is no memory for one.
rpc_data *rpc_create_record() noexcept;
// Frees a record: one that was never bound or is unbound, or one whose unbind failed,
// which is freed all the same (what the platform could not release stays unreleased).
void rpc_destroy_record(rpc_data *record) noexcept;

struct rpc_record_deleter {
  void operator()(rpc_data *record) const noexcept { rpc_destroy_record(record); }
};
using rpc_record = std::unique_ptr<rpc_data, rpc_record_deleter>;

// The process has one binding, through which rpc_hello and rpc_exchange call: every
// successful rpc_bind replaces it (whatever record made the one before), and every
// successful rpc_unbind releases it, whichever record it belongs to. A call or an unbind
// that finds none fails with the platform's invalid-binding status.

// Binds the record to the engine's endpoint and makes it the process's binding. Connects
// to nothing. Not for a bound record. Errors are in system_category(); after one the
// record is unbound.
std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data);

// What rpc_unbind does with a connection of the binding that is idle: closes it, or,
// for the engine check of zentile_open, hands it to the very next rpc_bind, whose first
// call then needs no connect of its own. Where the platform keeps no connections
// (Windows), both are the same.
enum class idle_connection { close, hand_over };

// Releases what the record's bind made, then the process's binding. A null or unbound
// record is a success without any platform call; after an error the record stays bound.
std::expected<void, std::error_code> rpc_unbind(rpc_data *data,
                                                idle_connection idle = idle_connection::close);

// The engine's Hello procedure (opnum 0): its result, whatever it is, or the error of
// the failed call in system_category().
std::expected<std::int32_t, std::error_code> rpc_hello();

// A request given as its parts in order; their bytes together are the request.
using request_parts = std::span<const std::span<const std::uint8_t>>;

// Whether rpc_exchange sends the parts as they lie (Linux: one gathered write), so that
// a call may leave bulk bytes where the caller holds them. The Windows runtime needs
// the request in one array, and there the caller's bytes are copied into it.
#if defined(_WIN32)
inline constexpr bool exchange_gathers = false;
#else
inline constexpr bool exchange_gathers = true;
#endif

// The engine's Exchange procedure (opnum 1): the reply copied into `reply`, which keeps
// its capacity, so that a caller that passes one vector to every call allocates nothing
// for an ordinary reply; a non-zero procedure result as a client-category error; a
// failed call as a system one. After an error `reply` is empty.
std::expected<void, std::error_code> rpc_exchange(request_parts request,
                                                  std::vector<std::uint8_t> &reply);

// The same into a vector of its own.
inline std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    request_parts request) {
  std::vector<std::uint8_t> reply;
  if (auto exchanged = rpc_exchange(request, reply); !exchanged)
    return std::unexpected(exchanged.error());
  return reply;
}

// The same for a request in one piece.
inline std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    std::span<const std::uint8_t> request) {
  const std::span<const std::uint8_t> whole[1] = {request};
  return rpc_exchange(request_parts(whole));
}

// The platform's system category: name "system", the Windows texts of RPC statuses.
const std::error_category &system_category() noexcept;

}  // namespace zentile::rpc
