/*
 * Translates the std::error_code of a failed call into a status of the C API and into a log line
 * for the caller's callback. Client-category values already are statuses and pass through
 * unchanged; two system codes become the missing-endpoint status, and everything else the general
 * client error.
 */
#include "zentile/rpc/errors.h"

#include "zentile/c-api/platform.h"

namespace zentile::rpc {

namespace ec {
namespace {

class client_category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "client"; }
  std::string message(int value) const override {
    switch (value) {
      case response_missing: return "received a message without a Response table";
      case unexpected_sequence: return "unexpected sequence number";
      case verification_failed: return "message verification failed";
      case cannot_find_engine: return "cannot find engine";
      default: return "unknown error";
    }
  }
};

}  // namespace

const std::error_category &client_error_category() noexcept {
  // A function-local static: created once, also under concurrent first use.
  static const client_category instance;
  // Error categories compare by address, so error_code_to_status relies on this being the one
  // instance.
  return instance;
}

}  // namespace ec

zentile_status error_code_to_status(const std::error_code &error) noexcept {
  if (error.category() == ec::client_error_category()) return error.value();
  if (error.category() == system_category()) {
    constexpr int server_unavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
    constexpr int call_failed_dne = 1726;     // RPC_S_CALL_FAILED_DNE
    if (error.value() == server_unavailable || error.value() == call_failed_dne)
      return ZENTILE_ERR_NO_ENDPOINT;
  }
  // Other system codes end here too, such as 1727, a call that failed after it may have run.
  return ZENTILE_ERR_CLIENT;
}

std::string format_log_line(const std::error_code &error) {
  return fmt::format("Zentile API error: {}", error);
}

void log_error(const call_state &state, const std::error_code &error) {
  if (state.log_cb == nullptr) return;  // no formatting work without a listener
  const std::string line = format_log_line(error);
  // The text lives only until this function returns, so a callback that keeps it must copy it.
  state.log_cb(state.log_user_data, line.c_str());
}

}  // namespace zentile::rpc
