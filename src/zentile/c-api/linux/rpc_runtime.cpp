#include "zentile/c-api/linux/rpc_runtime.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zentile/c-api/linux/lrpc_codec.h"
#include "zentile/c-api/linux/lrpc_socket.h"

namespace zentile::lrpc {

namespace {

using wide_view = std::basic_string_view<rpc::wide_char>;

[[noreturn]] void raise(std::int32_t code) { throw rpc_exception(code); }

wide_view view_of(const rpc::wide_char *text) {
  return text == nullptr ? wide_view() : wide_view(text);
}

// ---- string bindings ----

// The parts of a string binding; views into it.
struct string_binding_parts {
  wide_view object_uuid, protocol_sequence, network_address, endpoint, options;
};

bool is_hex(rpc::wide_char c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// 8-4-4-4-12 hex digits.
bool is_uuid(wide_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != u'-' : !is_hex(text[i])) return false;
  }
  return true;
}

// An endpoint names a file in the protocol folder: printable ASCII, no separator, not
// a relative reference.
std::expected<std::string, rpc_status> endpoint_file_name(wide_view endpoint) {
  if (endpoint.empty() || endpoint == u"." || endpoint == u"..")
    return std::unexpected(status::invalid_endpoint_format);
  std::string name;
  for (const rpc::wide_char c : endpoint) {
    if (c <= u' ' || c > u'~' || c == u'/') return std::unexpected(status::invalid_endpoint_format);
    name += static_cast<char>(c);
  }
  return name;
}

std::expected<string_binding_parts, rpc_status> parse_string_binding(wide_view text) {
  string_binding_parts parts;
  if (const auto at = text.find(u'@'); at != wide_view::npos) {
    parts.object_uuid = text.substr(0, at);
    text.remove_prefix(at + 1);
    if (!is_uuid(parts.object_uuid)) return std::unexpected(status::invalid_string_uuid);
  }
  const auto colon = text.find(u':');
  if (colon == wide_view::npos) return std::unexpected(status::invalid_string_binding);
  parts.protocol_sequence = text.substr(0, colon);
  text.remove_prefix(colon + 1);
  const auto open = text.find(u'[');
  parts.network_address = text.substr(0, open);
  if (open != wide_view::npos) {
    text.remove_prefix(open + 1);
    const auto close = text.find(u']');
    if (close == wide_view::npos || close + 1 != text.size())
      return std::unexpected(status::invalid_string_binding);
    text = text.substr(0, close);
    const auto comma = text.find(u',');
    parts.endpoint = text.substr(0, comma);
    if (comma != wide_view::npos) parts.options = text.substr(comma + 1);
  }
  return parts;
}

// ---- bindings and their connections ----

// The frame buffer of a connection holds a small reply whole, so that one read
// brings header and payload together.
constexpr std::size_t connection_buffer_size = 16 * 1024;

struct connection {
  explicit connection(unique_fd socket) : fd(std::move(socket)) {}
  unique_fd fd;
  std::array<std::uint8_t, connection_buffer_size> buffer;
};

// Several threads may call through one binding at once. Each call takes a connection
// of its own from the binding's idle pool (connecting a new one when the pool is
// empty) and puts it back after the reply. Unlike one connection locked per round
// trip, a slow call (a large texture upload, a busy engine) never holds up the calls
// of other threads, and the engine serves them in parallel; a single-threaded caller
// still reuses one connection for every call, with no connect per call.
class binding {
 public:
  explicit binding(std::string path) : path_(std::move(path)) {}

  const std::string &path() const { return path_; }

  std::unique_ptr<connection> take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }

  void give_back(std::unique_ptr<connection> conn) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle) idle_.push_back(std::move(conn));
  }

  // The idle connections share the fate of one found broken: a restarted engine
  // closed them all.
  void drop_idle() {
    std::vector<std::unique_ptr<connection>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }

 private:
  // Beyond this many threads calling at once, the extra connections are closed after
  // their call rather than kept.
  static constexpr std::size_t max_idle = 16;

  const std::string path_;  // the endpoint's socket, fixed when the binding is made
  std::mutex mutex_;
  std::vector<std::unique_ptr<connection>> idle_;
};

// Handles are numbers that are never reused, so that a released or foreign handle is
// recognised as invalid instead of being followed.
class binding_table {
 public:
  rpc_handle add(std::shared_ptr<binding> b) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t id = next_id_++;
    bindings_.emplace(id, std::move(b));
    return reinterpret_cast<rpc_handle>(id);
  }

  std::shared_ptr<binding> find(rpc_handle handle) {
    std::lock_guard lock(mutex_);
    const auto it = bindings_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == bindings_.end() ? nullptr : it->second;
  }

  // A call in flight keeps its binding alive until it returns.
  bool remove(rpc_handle handle) {
    std::shared_ptr<binding> removed;
    std::lock_guard lock(mutex_);
    const auto it = bindings_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == bindings_.end()) return false;
    removed = std::move(it->second);
    bindings_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<binding>> bindings_;
  std::uintptr_t next_id_ = 1;
};

binding_table &bindings() {
  static binding_table table;
  return table;
}

// ---- calls ----

std::int32_t status_of_connect_error(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return status::access_denied;
    case ENOMEM:
    case ENOBUFS: return status::out_of_memory;
    default: return status::server_unavailable;  // no socket, nobody listening
  }
}

// Connects to the endpoint, checks who serves it and introduces the interface.
std::unique_ptr<connection> open_connection(const binding &b) {
  auto fd = connect_unix(b.path());
  if (!fd) raise(status_of_connect_error(fd.error()));
  const auto peer = peer_of(fd->get());
  if (!peer || !peer_allowed(peer->uid)) raise(status::access_denied);
  auto conn = std::make_unique<connection>(std::move(*fd));

  const handshake_bytes hello = encode_handshake();
  const std::array<std::span<const std::uint8_t>, 1> parts{hello};
  if (const int error = socket_sink(conn->fd.get()).write_all(parts); error != 0)
    raise(peer_gone(error) ? status::server_unavailable : status::call_failed);

  socket_source source(conn->fd.get());
  stream_reader in(source, conn->buffer);
  const auto answer = read_handshake_answer(in);
  if (!answer)
    raise(answer.error() == frame_error::malformed ? status::bad_stub_data
                                                   : status::server_unavailable);
  switch (*answer) {
    case status::ok: return conn;
    case status::unknown_interface:
    case status::access_denied: raise(*answer);
    default: raise(status::bad_stub_data);
  }
}

std::int32_t status_of_reply_error(frame_error error) {
  switch (error) {
    case frame_error::malformed: return status::bad_stub_data;
    case frame_error::out_of_memory: return status::out_of_memory;
    default: return status::call_failed_dne;  // the connection broke with the request out
  }
}

// One round trip of `opnum` through the handle.
reply call(rpc_handle handle, std::uint32_t opnum, std::span<const std::uint8_t> request) {
  const std::shared_ptr<binding> b = bindings().find(handle);
  if (!b) raise(status::invalid_binding);

  const call_header_bytes header =
      encode_call_header(opnum, static_cast<std::uint32_t>(request.size()));
  const std::array<std::span<const std::uint8_t>, 2> parts{header, request};
  std::unique_ptr<connection> conn = b->take_idle();
  for (int attempt = 1;; ++attempt) {
    if (!conn) conn = open_connection(*b);
    const int error = socket_sink(conn->fd.get()).write_all(parts);
    if (error == 0) break;
    conn.reset();
    if (!peer_gone(error))
      raise(error == ENOMEM || error == ENOBUFS ? status::out_of_memory : status::call_failed);
    // Broken before the request went out, so nothing ran: reconnect once, which reaches
    // a restarted engine through the same binding.
    if (attempt == 2) raise(status::call_failed);
    b->drop_idle();
  }

  socket_source source(conn->fd.get());
  stream_reader in(source, conn->buffer);
  auto answer = read_reply(in);
  if (!answer) raise(status_of_reply_error(answer.error()));
  b->give_back(std::move(conn));
  return std::move(*answer);
}

}  // namespace

// ---- binding operations ----

rpc_status RpcStringBindingComposeW(rpc_wstr object_uuid, rpc_wstr protocol_sequence,
                                    rpc_wstr network_address, rpc_wstr endpoint, rpc_wstr options,
                                    rpc_wstr *string_binding) {
  if (string_binding == nullptr) return status::invalid_parameter;
  std::u16string text;
  if (object_uuid != nullptr && *object_uuid != 0) (text += view_of(object_uuid)) += u'@';
  text += view_of(protocol_sequence);
  text += u':';
  text += view_of(network_address);
  if (endpoint != nullptr || options != nullptr) {
    text += u'[';
    text += view_of(endpoint);
    if (options != nullptr) (text += u',') += view_of(options);
    text += u']';
  }
  auto *out = static_cast<rpc_wstr>(std::malloc((text.size() + 1) * sizeof(rpc::wide_char)));
  if (out == nullptr) return status::out_of_memory;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(rpc::wide_char));
  *string_binding = out;
  return status::ok;
}

rpc_status RpcBindingFromStringBindingW(rpc_wstr string_binding, rpc_handle *binding_handle) {
  if (binding_handle == nullptr) return status::invalid_parameter;
  if (string_binding == nullptr) return status::invalid_string_binding;
  try {
    const auto parts = parse_string_binding(view_of(string_binding));
    if (!parts) return parts.error();
    if (parts->protocol_sequence != u"ncalrpc") return status::protseq_not_supported;
    const auto name = endpoint_file_name(parts->endpoint);
    if (!name) return name.error();
    *binding_handle =
        bindings().add(std::make_shared<binding>(endpoint_path(default_socket_dir(), *name)));
    return status::ok;
  } catch (const std::bad_alloc &) {
    return status::out_of_memory;
  }
}

rpc_status RpcStringFreeW(rpc_wstr *string) {
  if (string == nullptr) return status::invalid_parameter;
  std::free(*string);
  *string = nullptr;
  return status::ok;
}

rpc_status RpcBindingFree(rpc_handle *binding_handle) {
  if (binding_handle == nullptr) return status::invalid_parameter;
  if (!bindings().remove(*binding_handle)) return status::invalid_binding;
  *binding_handle = nullptr;
  return status::ok;
}

// ---- client calls ----

std::int32_t Hello(rpc_handle binding_handle) {
  const reply answer = call(binding_handle, opnum_hello, {});
  if (answer.kind == reply_kind::fault) raise(answer.value);
  if (answer.body.size != 0) raise(status::bad_stub_data);  // Hello has no out-parameters
  return answer.value;
}

std::int32_t Exchange(rpc_handle binding_handle, const unsigned char *req, std::uint32_t req_len,
                      unsigned char **resp, std::uint32_t *resp_len) {
  if (req == nullptr || resp == nullptr || resp_len == nullptr) raise(status::null_ref_pointer);
  if (req_len > max_payload) raise(status::bad_stub_data);
  reply answer = call(binding_handle, opnum_exchange, {req, req_len});
  if (answer.kind == reply_kind::fault) raise(answer.value);
  *resp_len = static_cast<std::uint32_t>(answer.body.size);
  *resp = answer.body.data.release();
  return answer.value;
}

const char *status_message(std::int32_t code) noexcept {
  switch (code) {
    case status::access_denied: return "Access is denied.";
    case status::out_of_memory:
      return "Not enough memory resources are available to complete this operation.";
    case status::invalid_parameter: return "The parameter is incorrect.";
    case status::invalid_string_binding: return "The string binding is invalid.";
    case status::invalid_binding: return "The binding handle is invalid.";
    case status::protseq_not_supported: return "The RPC protocol sequence is not supported.";
    case status::invalid_string_uuid:
      return "The string universal unique identifier (UUID) is invalid.";
    case status::invalid_endpoint_format: return "The endpoint format is invalid.";
    case status::unknown_interface: return "The interface is unknown.";
    case status::server_unavailable: return "The RPC server is unavailable.";
    case status::call_failed_dne: return "The remote procedure call failed and did not execute.";
    case status::call_failed: return "The remote procedure call failed.";
    case status::procnum_out_of_range: return "The procedure number is out of range.";
    case status::null_ref_pointer: return "A null reference pointer was passed to the stub.";
    case status::bad_stub_data: return "The stub received bad data.";
    default: return nullptr;
  }
}

}  // namespace zentile::lrpc
