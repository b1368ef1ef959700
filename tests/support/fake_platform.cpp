/*
 * Defines the binding, Hello and Exchange functions of zentile::rpc over one process-wide
 * fake_transport, so that code linked with it meets a test's hooks instead of an engine. Each of
 * those calls is counted or recorded first, then goes to the matching hook if one is set, or else
 * gets a default result. Requests are kept as joined bytes, and the reply helpers build
 * size-prefixed FlatBuffers for the hooks to return. The shared state has no lock and carries over
 * from test to test until reset_fake() replaces it.
 */
#include "fake_platform.h"

#include <new>

#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace zentile::testing {

namespace {
fake_transport g_fake;

class fake_system_category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "system"; }
  std::string message(int value) const override {
    return value == 1722 ? "The RPC server is unavailable." : "unknown error";
  }
};
}  // namespace

fake_transport &fake() { return g_fake; }
// Assigning to the same object drops hooks, recordings and counts together, and references
// obtained from fake() stay valid.
void reset_fake() { g_fake = fake_transport{}; }

std::error_code system_error(std::int32_t code) { return {code, rpc::system_category()}; }

const zentile::wire::Message *request_message(const std::vector<std::uint8_t> &request) {
  return flatbuffers::GetSizePrefixedRoot<zentile::wire::Message>(request.data());
}

std::vector<std::uint8_t> make_reply(std::uint32_t sequence, const response_fn &make_response) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto body = make_response ? make_response(fbb) : zentile::wire::CreateResponse(fbb);
  fbb.FinishSizePrefixed(zentile::wire::CreateMessage(fbb, zentile::wire::MessageBody::Response,
                                                      body.Union(), sequence));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// The returned function owns its copy of make_response. The sequence is read anew from each
// request, so a request numbered 7 gets a reply numbered 7.
exchange_fn answer_with(response_fn make_response) {
  return [make_response = std::move(make_response)](std::span<const std::uint8_t> request)
             -> std::expected<std::vector<std::uint8_t>, std::error_code> {
    const auto *message = flatbuffers::GetSizePrefixedRoot<zentile::wire::Message>(request.data());
    return make_reply(message->sequence(), make_response);
  };
}

std::vector<std::uint8_t> make_raw_reply(const raw_message &fields) {
  flatbuffers::FlatBufferBuilder fbb;
  // Built before StartTable, because FlatBuffers cannot build one table inside another.
  const flatbuffers::Offset<void> body = fields.body ? fields.body(fbb) : 0;
  fbb.ForceDefaults(true);  // a given field is written whatever its value
  const auto start = fbb.StartTable();
  if (fields.sequence)
    fbb.AddElement<std::uint32_t>(zentile::wire::Message::VT_SEQUENCE, *fields.sequence, 0);
  if (!body.IsNull()) fbb.AddOffset(zentile::wire::Message::VT_BODY, body);
  if (fields.body_type)
    fbb.AddElement<std::uint8_t>(zentile::wire::Message::VT_BODY_TYPE, *fields.body_type, 0);
  // EndTable directly: the generated Finish would refuse a Message without its body.
  fbb.FinishSizePrefixed(flatbuffers::Offset<zentile::wire::Message>(fbb.EndTable(start)));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// Looks in the table's vtable, so a field stored with its default value still counts as present.
bool has_field(const void *table, flatbuffers::voffset_t field) {
  return static_cast<const flatbuffers::Table *>(table)->CheckField(field);
}

}  // namespace zentile::testing

// The scripted binding holds nothing but whether it is bound.
struct zentile::rpc::rpc_data {
  bool bound = false;
};

namespace zentile::rpc {

rpc_data *rpc_create_record() noexcept { return new (std::nothrow) rpc_data{}; }
void rpc_destroy_record(rpc_data *record) noexcept { delete record; }

std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data) {
  auto &f = testing::fake();
  ++f.bind_calls;
  if (f.bind) {
    // A failing hook returns before the record is marked bound, so a later unbind of it succeeds
    // without calling the unbind hook.
    if (auto bound = f.bind(); !bound) return bound;
  }
  g_p_rpc_data->bound = true;
  return {};
}

std::expected<void, std::error_code> rpc_unbind(rpc_data *data, idle_connection) {
  auto &f = testing::fake();
  ++f.unbind_calls;
  if (data == nullptr || !data->bound) return {};
  data->bound = false;  // released even when the runtime reports a failure
  if (f.unbind) return f.unbind();
  return {};
}

std::expected<std::int32_t, std::error_code> rpc_hello() {
  ++testing::fake().hello_calls;
  if (testing::fake().hello) return testing::fake().hello();
  return 0;
}

std::expected<void, std::error_code> rpc_exchange(request_parts parts,
                                                  std::vector<std::uint8_t> &reply) {
  // Emptied first, so that a failed exchange does not leave the previous reply behind.
  reply.clear();
  auto &f = testing::fake();
  // Recorded as the bytes that would go out, however the request was split.
  auto &addresses = f.request_parts.emplace_back();
  for (const auto part : parts) addresses.push_back(part.data());
  std::vector<std::uint8_t> &request = f.requests.emplace_back();
  for (const auto part : parts) request.insert(request.end(), part.begin(), part.end());
  // The request is recorded by now, so a test can inspect it even when the exchange fails.
  if (!f.exchange) return std::unexpected(testing::system_error(1722));
  auto answer = f.exchange(request);
  if (!answer) return std::unexpected(answer.error());
  reply.assign(answer->begin(), answer->end());
  return {};
}

const std::error_category &system_category() noexcept {
  // Error categories compare by address, so every system error has to refer to this one instance.
  static const testing::fake_system_category instance;
  return instance;
}

}  // namespace zentile::rpc
