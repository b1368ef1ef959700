// Large uploads through shared memory: the shared library against the real server and
// scene in this process. Every upload gives the texture it gives inline, whether it goes
// through the connection's block or not; a server that does not know the procedure is
// asked once per connection and then used inline; a forked child uploads through a block
// of its own; and a client that sends only the frames of before is served as before.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine_generated.h"
#include "linux_rpc_server.h"
#include "scene.h"
#include "scene_engine.h"
#include "temp_folder.h"
#include "waiting.h"
#include "zentile.h"
#include "zentile/c-api/linux/upload_block.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/shared_upload.h"
#include "zentile/protocol/socket.h"

namespace {

namespace emu = zentile::emulator;
namespace protocol = zentile::protocol;
using zentile::transport::upload_block;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t threshold = upload_block::threshold;

bytes pattern(std::size_t size, std::uint8_t seed) {
  bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

// A scene behind the real server, on a socket of its own, with or without uploads
// through shared memory.
class scene_server {
 public:
  scene_server(const std::string &dir, bool shared_uploads, std::uint64_t max_request_bytes,
               std::uint64_t max_shared_bytes, bool streamed_uploads)
      : server_(engine_, emu::server_options{.socket_dir = dir,
                                             .max_request_bytes = max_request_bytes,
                                             .shared_uploads = shared_uploads,
                                             .max_shared_bytes = max_shared_bytes,
                                             .streamed_uploads = streamed_uploads}) {
    if (auto listening = server_.listen(); !listening) throw std::runtime_error(listening.error());
    thread_ = std::thread([this] { server_.run(); });
  }
  ~scene_server() {
    server_.stop();
    thread_.join();
  }

  // The samples of `texture`, or empty when it has none.
  bytes samples(zentile_texture texture) const {
    for (const auto &t : scene_.snapshot().textures)
      if (t.id == texture) return {t.samples->begin(), t.samples->end()};
    return {};
  }
  emu::shared_upload_counts counts() const { return server_.shared_counts(); }

 private:
  emu::scene scene_;
  emu::scene_engine engine_{scene_};
  emu::rpc_server server_;
  std::thread thread_;
};

class shared_uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    ASSERT_EQ(::mkdir((folder_.path() + "/ncalrpc").c_str(), 0700), 0);
  }

  void start(bool shared, std::uint64_t max_request_bytes = protocol::max_payload,
             std::uint64_t max_shared_bytes = emu::server_options{}.max_shared_bytes,
             bool streamed = true) {
    server_ = std::make_unique<scene_server>(folder_.path(), shared, max_request_bytes,
                                             max_shared_bytes, streamed);
    ASSERT_EQ(zentile_open(nullptr, &ctx_), ZENTILE_OK);
  }
  void stop() {
    if (ctx_ != nullptr) {
      EXPECT_EQ(zentile_close(ctx_), ZENTILE_OK);
    }
    ctx_ = nullptr;
    server_.reset();
  }
  void TearDown() override { stop(); }

  zentile_texture texture() {
    zentile_texture t = 0;
    EXPECT_EQ(zentile_create_texture(ctx_, &t), ZENTILE_OK);
    return t;
  }

  const zentile::testing::temp_folder folder_{"zentile-shared"};
  std::unique_ptr<scene_server> server_;
  zentile_context *ctx_ = nullptr;
};

// One step of a series of uploads: a whole texture of `width` x `height`, or `length`
// samples at `offset` into the texture of the step before.
struct upload {
  bool partial;
  std::int32_t width, height;    // whole
  std::uint32_t length, offset;  // partial
};

// What the series gives on one server: each step's status and the texture after it.
struct series_result {
  std::vector<zentile_status> statuses;
  std::vector<bytes> textures;
  std::uint64_t shared_calls = 0;
  std::uint64_t streamed_calls = 0;
};

const std::vector<upload> &series() {
  // Sizes around the threshold (4 KiB of request, envelope included) and around the
  // streamed ones' (1 MiB), whose parts are 128 to 256 KiB.
  static_assert(threshold == 4 * 1024);
  static_assert(upload_block::stream_threshold == 1 << 20);
  static const std::vector<upload> steps = {
      {false, 1024, 1, 0, 0},                  // 1 KiB: inline
      {false, 1024, 3, 0, 0},                  // under the threshold
      {false, 1024, 4, 0, 0},                  // at it
      {false, 1024, 64, 0, 0},                 // 64 KiB: a larger block
      {false, 1021, 1031, 0, 0},               // about 1 MiB, odd sizes: streamed
      {true, 0, 0, 300 * 1024, 1},             // inside it, at an odd place
      {true, 0, 0, 3 * 1024, 5},               // a small part: inline
      {true, 0, 0, 1021 * 1031 - 7, 7},        // to its very end: streamed
      {true, 0, 0, 1 << 20, 5000},             // past its end: refused
      {false, 2048, 2048, 0, 0},               // 4 MiB: a larger block
      {false, 1024, 300, 0, 0},                // smaller again
      {false, 1000, 1024, 0, 0},               // just under the streamed ones
      {false, 4099, 4093, 0, 0},               // 16 MiB, parts that end inside samples
      {true, 0, 0, (3 << 20) + 3, 65536 + 1},  // a large part at an odd place
      {false, 3, -5, 0, 0},                    // refused by the engine
  };
  return steps;
}

std::size_t samples_of(const upload &u) {
  return u.partial ? u.length
                   : static_cast<std::size_t>(std::max(u.width, 0)) *
                         static_cast<std::size_t>(std::max(u.height, 0));
}

series_result run_series(zentile_context *ctx, zentile_texture texture,
                         const scene_server &server) {
  series_result r;
  std::uint8_t seed = 1;
  for (const upload &u : series()) {
    const std::size_t size = samples_of(u);
    const bytes samples = pattern(std::max<std::size_t>(size, 1), seed++);
    r.statuses.push_back(
        u.partial
            ? zentile_set_texture_data_partial(ctx, texture, samples.data(), u.length, u.offset)
            : zentile_set_texture_data(ctx, texture, samples.data(), u.width, u.height));
    r.textures.push_back(server.samples(texture));
  }
  r.shared_calls = server.counts().calls;
  r.streamed_calls = server.counts().streamed;
  return r;
}

// Each step's status and texture through the block, streamed or not, are those inline.
void expect_as_inline(const series_result &shared_result, const series_result &inline_result) {
  ASSERT_EQ(shared_result.statuses.size(), series().size());
  for (std::size_t i = 0; i < series().size(); ++i) {
    EXPECT_EQ(shared_result.statuses[i], inline_result.statuses[i]) << "step " << i;
    EXPECT_TRUE(shared_result.textures[i] == inline_result.textures[i]) << "step " << i;
  }
}

// The steps whose samples are at least `size` bytes.
std::uint64_t steps_from(std::size_t size) {
  std::uint64_t steps = 0;
  for (const upload &u : series()) steps += samples_of(u) >= size;
  return steps;
}

TEST_F(shared_uploads, EveryUploadGivesTheTextureItGivesInline) {
  start(false);
  const series_result inline_result = run_series(ctx_, texture(), *server_);
  stop();
  start(true);
  const series_result shared_result = run_series(ctx_, texture(), *server_);
  expect_as_inline(shared_result, inline_result);

  // What the steps must have done, either way.
  EXPECT_EQ(inline_result.statuses[0], ZENTILE_OK);
  EXPECT_EQ(inline_result.textures[4], pattern(1021 * 1031, 5));
  EXPECT_EQ(inline_result.statuses[8], ZENTILE_ERR_TEXTURE_BOUNDS);
  EXPECT_EQ(inline_result.textures[8], inline_result.textures[7]);  // untouched
  EXPECT_EQ(inline_result.textures[9], pattern(2048 * 2048, 10));
  EXPECT_EQ(inline_result.textures[12], pattern(4099 * 4093, 13));
  EXPECT_EQ(inline_result.statuses[13], ZENTILE_OK);
  EXPECT_NE(inline_result.statuses[14], ZENTILE_OK);
  // The steps at or above the threshold went through the block: seven whole uploads from
  // 4 KiB to 16 MiB, and four partial ones; those of 1 MiB and more streamed.
  EXPECT_EQ(shared_result.shared_calls, steps_from(threshold));
  EXPECT_EQ(shared_result.streamed_calls, steps_from(upload_block::stream_threshold));
  EXPECT_EQ(shared_result.streamed_calls, 6u);
  EXPECT_EQ(server_->counts().blocks, 5u) << "for 4 and 64 KiB, then 1, 4 and 16 MiB";
  EXPECT_EQ(server_->counts().offers, 5u);
}

TEST_F(shared_uploads, AServerThatKnowsOnlyFinishedRequestsIsAskedOnceThenSentThem) {
  start(false);
  const series_result inline_result = run_series(ctx_, texture(), *server_);
  stop();
  start(true, protocol::max_payload, emu::server_options{}.max_shared_bytes, false);
  const series_result shared_result = run_series(ctx_, texture(), *server_);
  expect_as_inline(shared_result, inline_result);
  // One streamed call refused (1745), then its request and every later one finished.
  EXPECT_EQ(shared_result.streamed_calls, 1u);
  EXPECT_EQ(shared_result.shared_calls, steps_from(threshold) + 1);
}

TEST_F(shared_uploads, RequestsPastTheBudgetAreRefusedAsInline) {
  for (const bool shared : {false, true}) {
    start(shared, 512 * 1024);
    const zentile_texture t = texture();
    const bytes small = pattern(256 * 1024, 3), large = pattern(1 << 20, 4);
    EXPECT_EQ(zentile_set_texture_data(ctx_, t, small.data(), 1024, 256), ZENTILE_OK);
    EXPECT_EQ(zentile_set_texture_data(ctx_, t, large.data(), 1024, 1024),
              ZENTILE_ERR_CANNOT_CREATE_RESOURCE)
        << shared;
    EXPECT_EQ(server_->samples(t), small);
    stop();
  }
}

TEST_F(shared_uploads, ABlockPastTheServersBoundIsRefusedAndTheUploadsGoInline) {
  start(true, protocol::max_payload, 2 << 20);  // room for blocks of 2 MiB in all
  const zentile_texture t = texture();
  const bytes small = pattern(1 << 20, 1), large = pattern(4 << 20, 2);
  ASSERT_EQ(zentile_set_texture_data(ctx_, t, small.data(), 1024, 1024), ZENTILE_OK);
  EXPECT_EQ(server_->counts().blocks, 1u);
  // The 4 MiB block is refused; this upload and every later one go inline.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zentile_set_texture_data(ctx_, t, large.data(), 2048, 2048), ZENTILE_OK);
    EXPECT_EQ(server_->samples(t), large);
  }
  ASSERT_EQ(zentile_set_texture_data(ctx_, t, small.data(), 1024, 1024), ZENTILE_OK);
  EXPECT_EQ(server_->samples(t), small);
  EXPECT_EQ(server_->counts().offers, 2u) << "the first block, and the one refused";
  EXPECT_EQ(server_->counts().calls, 1u);
  EXPECT_EQ(server_->counts().blocks, 1u);
}

TEST_F(shared_uploads, ThreadsUploadingAtOnceEachGetTheirOwnTexture) {
  start(true);
  constexpr int threads = 4, rounds = 10;
  // A context per thread, all opened before the first call: the binding is the process's.
  std::vector<zentile_context *> contexts{ctx_};
  for (int t = 1; t < threads; ++t) {
    zentile_context *ctx = nullptr;
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    contexts.push_back(ctx);
  }
  std::vector<zentile_texture> textures;
  for (int t = 0; t < threads; ++t) textures.push_back(texture());
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const bytes samples = pattern((1 << 20) + 1024 * t, static_cast<std::uint8_t>(t * 50 + i));
        if (zentile_set_texture_data(contexts[t], textures[t], samples.data(), 1024, 1024 + t) !=
            ZENTILE_OK)
          ++wrong;
      }
    });
  for (auto &w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(server_->samples(textures[t]),
              pattern((1 << 20) + 1024 * t, static_cast<std::uint8_t>(t * 50 + rounds - 1)))
        << t;
  // A block per connection, and at most one connection per thread calling at once.
  EXPECT_GE(server_->counts().blocks, 1u);
  EXPECT_LE(server_->counts().blocks, static_cast<std::uint64_t>(threads));
  EXPECT_EQ(server_->counts().calls, static_cast<std::uint64_t>(threads * rounds));
  // The first close releases the binding; the others find it gone.
  for (zentile_context *ctx : contexts) (void)zentile_close(ctx);
  ctx_ = nullptr;
}

TEST_F(shared_uploads, AServerThatDoesNotKnowTheProcedureIsAskedOncePerConnection) {
  start(false);
  const zentile_texture t = texture();
  for (int i = 0; i < 5; ++i) {
    const bytes samples = pattern(1 << 20, static_cast<std::uint8_t>(i));
    ASSERT_EQ(zentile_set_texture_data(ctx_, t, samples.data(), 1024, 1024), ZENTILE_OK);
    EXPECT_EQ(server_->samples(t), samples);
  }
  EXPECT_EQ(server_->counts().offers, 1u);
  EXPECT_EQ(server_->counts().calls, 0u);
  EXPECT_EQ(server_->counts().blocks, 0u);

  // A forked child connects anew, and its connection asks once too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3; ++i) {
      const bytes samples = pattern(1 << 20, 100);
      if (zentile_set_texture_data(ctx_, t, samples.data(), 1024, 1024) != ZENTILE_OK) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(server_->counts().offers, 2u);
  EXPECT_EQ(server_->samples(t), pattern(1 << 20, 100));
}

TEST_F(shared_uploads, AForkedChildUploadsThroughABlockOfItsOwnWhileItsParentDoes) {
  start(true);
  const zentile_texture parents = texture(), childs = texture();
  const bytes first = pattern(1 << 20, 1);
  ASSERT_EQ(zentile_set_texture_data(ctx_, parents, first.data(), 1024, 1024), ZENTILE_OK);
  ASSERT_EQ(server_->counts().blocks, 1u);

  constexpr int rounds = 40;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Different samples of the same size, as fast as it can: written into the parent's
    // block, they would land in the parent's texture.
    for (int i = 0; i < rounds; ++i) {
      const bytes samples = pattern(1 << 20, static_cast<std::uint8_t>(200 + i));
      if (zentile_set_texture_data(ctx_, childs, samples.data(), 1024, 1024) != ZENTILE_OK)
        _exit(1);
    }
    _exit(0);
  }
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    const bytes samples = pattern(1 << 20, static_cast<std::uint8_t>(i));
    ASSERT_EQ(zentile_set_texture_data(ctx_, parents, samples.data(), 1024, 1024), ZENTILE_OK);
    if (server_->samples(parents) != samples) ++wrong;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server_->samples(childs), pattern(1 << 20, 200 + rounds - 1));
  EXPECT_EQ(server_->counts().blocks, 2u) << "the parent's block and the child's";
}

// The request a library makes for a 2048 x 2048 upload of `samples` (sequence 1), for
// frames written by hand.
flatbuffers::DetachedBuffer set_texture_data_request(zentile_texture t, const bytes &samples) {
  flatbuffers::FlatBufferBuilder fbb(samples.size() + 1024);
  const zentile::wire::Size2 size(2048, 2048);
  const auto table = zentile::wire::CreateSetTextureData(fbb, t, fbb.CreateVector(samples), &size);
  fbb.FinishSizePrefixed(zentile::wire::CreateMessage(
      fbb, zentile::wire::MessageBody::SetTextureData, table.Union(), 1));
  return fbb.Release();
}

// The frames of a client that knows nothing of shared memory, by hand: a large Exchange
// inline, as a library built before it sends.
TEST_F(shared_uploads, AClientThatSendsItsUploadsInlineIsServedAsBefore) {
  start(true);
  const zentile_texture t = texture();
  const bytes samples = pattern(4 << 20, 9);
  const flatbuffers::DetachedBuffer built = set_texture_data_request(t, samples);
  const std::span<const std::uint8_t> request(built.data(), built.size());

  auto fd = protocol::connect_unix(protocol::endpoint_path(folder_.path(), "IOrvelService"));
  ASSERT_TRUE(fd);
  const auto hello = protocol::encode_handshake();
  const auto header = protocol::encode_call_header(protocol::opnum_exchange,
                                                   static_cast<std::uint32_t>(request.size()));
  const std::array<std::span<const std::uint8_t>, 3> parts{hello, header, request};
  ASSERT_EQ(protocol::socket_sink(fd->get()).write_all(parts), 0);
  std::array<std::uint8_t, 4096> buffer{};
  protocol::socket_source source(fd->get());
  protocol::stream_reader in(source, buffer);
  // The call went out behind the handshake: its reply may come in the same read.
  const auto answer = protocol::read_handshake_answer(in, /*reply_may_follow=*/true);
  ASSERT_TRUE(answer && *answer == 0);
  bytes body;
  const auto reply = protocol::read_reply(in, body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, protocol::reply_kind::returned);
  EXPECT_EQ(reply->value, 0);
  EXPECT_EQ(server_->samples(t), samples);
  EXPECT_EQ(server_->counts().calls, 0u);
}

// A streamed request by hand whose count misbehaves: it runs back, past the request's
// end, and the bytes behind it change after the server copied them. What is served is
// what was copied, and what was copied is each byte as it stood when the count first
// passed it.
TEST_F(shared_uploads, AStreamedRequestIsServedAsCopiedWhateverItsCountDoes) {
  start(true);
  const zentile_texture t = texture();
  const bytes samples = pattern(4 << 20, 21);
  const flatbuffers::DetachedBuffer built = set_texture_data_request(t, samples);
  const std::span<const std::uint8_t> request(built.data(), built.size());

  auto fd = protocol::connect_unix(protocol::endpoint_path(folder_.path(), "IOrvelService"));
  ASSERT_TRUE(fd);
  std::array<std::uint8_t, 4096> buffer{};
  protocol::socket_source source(fd->get());
  protocol::stream_reader in(source, buffer);
  const auto send = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
    const std::array<std::span<const std::uint8_t>, 2> parts{a, b};
    return protocol::socket_sink(fd->get()).write_all(parts) == 0;
  };
  const auto returned = [&](std::int32_t value) {
    bytes body;
    const auto reply = protocol::read_reply(in, body);
    return reply && reply->kind == protocol::reply_kind::returned && reply->value == value;
  };
  ASSERT_TRUE(send(protocol::encode_handshake()));
  const auto answer = protocol::read_handshake_answer(in);
  ASSERT_TRUE(answer && *answer == 0);

  // The block, offered as the library offers it.
  constexpr std::size_t at = upload_block::request_offset;
  const std::size_t block_size = (at + request.size() + 4095) / 4096 * 4096;
  const protocol::unique_fd block(::memfd_create("test-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(::ftruncate(block.get(), static_cast<off_t>(block_size)), 0);
  ASSERT_EQ(::fcntl(block.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  void *mapped = ::mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, block.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto *data = static_cast<std::uint8_t *>(mapped);
  auto *count = reinterpret_cast<std::uint64_t *>(data + upload_block::progress_offset);
  ASSERT_TRUE(send(protocol::encode_call_header(protocol::opnum_offer_block, 0)));
  ASSERT_TRUE(returned(0));
  const std::uint8_t byte = 0;
  const std::array<std::span<const std::uint8_t>, 1> byte_parts{std::span(&byte, 1)};
  ASSERT_EQ(protocol::send_with_descriptor(fd->get(), byte_parts, block.get()), 0);
  ASSERT_TRUE(returned(0));

  const std::size_t half = request.size() / 2;
  std::memcpy(data + at, request.data(), half);
  protocol::publish_progress(count, half);
  ASSERT_TRUE(
      send(protocol::encode_call_header(protocol::opnum_exchange_shared_streamed,
                                        protocol::streamed_request_size),
           protocol::encode_streamed_request({at, request.size(), upload_block::progress_offset})));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first half is copied
  std::memset(data + at, 0xee, half);                           // served, these would be no message
  protocol::publish_progress(count, 0);
  protocol::wake_progress(count);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::memcpy(data + at + half, request.data() + half, request.size() - half);
  protocol::publish_progress(count, ~std::uint64_t{0});
  protocol::wake_progress(count);
  EXPECT_TRUE(returned(ZENTILE_OK));
  EXPECT_EQ(server_->samples(t), samples);
  EXPECT_EQ(server_->counts().streamed, 1u);

  // One whose count stops short holds up no shutdown: its wait ends with the connection.
  protocol::publish_progress(count, half);
  ASSERT_TRUE(
      send(protocol::encode_call_header(protocol::opnum_exchange_shared_streamed,
                                        protocol::streamed_request_size),
           protocol::encode_streamed_request({at, request.size(), upload_block::progress_offset})));
  ASSERT_TRUE(zentile::testing::eventually([&] { return server_->counts().streamed == 2; }));
  const auto stopping = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
  ::munmap(mapped, block_size);
}

}  // namespace
