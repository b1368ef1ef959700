// A small engine behind the Windows RPC server, for the transport tests: it answers
// every call with a Response that carries the request's sequence number as handle_value,
// and answers scripted requests (script.h) exactly as they ask. Says when it listens as
// the emulator does, so that emulator_process can start it.
//
//   test_engine [--hello N] [--stall-at SEQUENCE] [--trace]
//
// --hello N           the result of Hello (default 0)
// --stall-at SEQUENCE  the call with that sequence number prints "stalled" and never
//                     returns, so that a test can end the engine during a call
// --trace             prints "served Hello" or "served Exchange" as each call arrives,
//                     so that a test can count what reached the engine
#include <windows.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

#include "engine.h"
#include "engine_generated.h"
#include "script.h"
#include "windows_rpc_server.h"
#include "zentile.h"

namespace {

namespace wire = zentile::wire;
using zentile::emulator::exchange_result;

void trace(bool on, const char *procedure) {
  if (!on) return;
  std::printf("served %s\n", procedure);
  std::fflush(stdout);
}

[[noreturn]] void stall() {
  std::puts("stalled");
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}

class test_engine final : public zentile::emulator::engine {
 public:
  test_engine(std::int32_t hello, std::optional<std::uint32_t> stall_at, bool traced)
      : hello_(hello), stall_at_(stall_at), traced_(traced) {}

  std::int32_t hello() override {
    trace(traced_, "Hello");
    return hello_;
  }

  void on_exchange(std::span<const std::uint8_t> request, zentile::emulator::byte_block &,
                   exchange_result &result) override {
    result = answer(request);
  }

 private:
  exchange_result answer(std::span<const std::uint8_t> request) {
    trace(traced_, "Exchange");
    if (auto script = zentile::testing::parse_script(request)) {
      if (script->action == zentile::testing::script_action::stall) stall();
      return {script->status, {script->reply.begin(), script->reply.end()}};
    }
    flatbuffers::Verifier verifier(request.data(), request.size());
    if (!wire::VerifySizePrefixedMessageBuffer(verifier))
      return {ZENTILE_ERR_MESSAGE_VERIFICATION, {}};
    const auto sequence =
        flatbuffers::GetSizePrefixedRoot<wire::Message>(request.data())->sequence();
    if (stall_at_ == sequence) stall();
    flatbuffers::FlatBufferBuilder fbb;
    const auto response =
        wire::CreateResponse(fbb, 0, false, 0.0f, nullptr, nullptr, 0, 0, sequence);
    fbb.FinishSizePrefixed(
        wire::CreateMessage(fbb, wire::MessageBody::Response, response.Union(), sequence));
    return {0, {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()}};
  }

  std::int32_t hello_;
  std::optional<std::uint32_t> stall_at_;
  bool traced_;
};

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  std::int32_t hello = 0;
  std::optional<std::uint32_t> stall_at;
  bool traced = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--trace") {
      traced = true;
      continue;
    }
    const std::optional<std::string_view> value =
        i + 1 < argc ? std::optional<std::string_view>(argv[i + 1]) : std::nullopt;
    if (option == "--hello" && value && number<std::int32_t>(*value)) {
      hello = *number<std::int32_t>(*value);
    } else if (option == "--stall-at" && value && number<std::uint32_t>(*value)) {
      stall_at = number<std::uint32_t>(*value);
    } else {
      std::fprintf(stderr, "test_engine: bad option %s\n", argv[i]);
      return 2;
    }
    ++i;
  }
  test_engine engine(hello, stall_at, traced);
  if (auto started = zentile::emulator::start_server(engine); !started) {
    std::fprintf(stderr, "test_engine: %s\n", started.error().c_str());
    return 1;
  }
  std::fputs("test_engine: listening on ncalrpc:[IOrvelService]\n", stderr);
  std::fflush(stderr);
  zentile::emulator::wait_for_server();
  return 0;
}
