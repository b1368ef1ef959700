// Writes the fuzzers' seed corpora: make_seeds DIR fills DIR/<fuzzer>/ with one file per
// case. The output is committed (fuzz/corpus); regenerate it when the messages change.
//
// Every scene call of the API runs once through the real library against the scene
// engine over a fresh fixture scene: its request seeds the request fuzzer, its reply
// the reply fuzzer, and both the framing fuzzers. Hand-made messages add the members
// the library never sends and the replies it must refuse; hand-written requests seed
// the live view's fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "api_calls.h"
#include "engine_generated.h"
#include "fake_platform.h"
#include "fixture.h"
#include "http_server.h"
#include "live_request.h"
#include "scene.h"
#include "scene_engine.h"
#include "zentile.h"
#include "session.h"
#include "zentile/protocol/frames.h"
#include "zentile/rpc/errors.h"

namespace {

namespace fs = std::filesystem;
namespace emu = zentile::emulator;
namespace fz = zentile::fuzz;
namespace protocol = zentile::protocol;
namespace wire = zentile::wire;
using bytes = std::vector<std::uint8_t>;
using zentile::testing::fake;

// Set once by main before the first seed is written; write() puts every file below it.
fs::path out_dir;

// Opening the stream truncates, so a second run replaces files of the same name, and two seeds
// with one name for one fuzzer would leave only the later. A seed that was renamed or dropped
// leaves its old file behind.
void write(const std::string &fuzzer, const std::string &name, const bytes &content) {
  const fs::path dir = out_dir / fuzzer;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char *>(content.data()),
             static_cast<std::streamsize>(content.size()));
}

// A braced number in the list is a vector of that one byte, not a length: cat({{250}, large}) puts
// the byte 250 before large. An empty pair of braces adds nothing.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <std::size_t N>
bytes of(const std::array<std::uint8_t, N> &a) {
  return {a.begin(), a.end()};
}

// The builder must have been finished already. It owns the memory and dies with its caller, so the
// bytes are copied out.
bytes finished(flatbuffers::FlatBufferBuilder &fbb) {
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// A Message whose body is the table `make` builds, as member `member`.
template <class Make>
bytes message(wire::MessageBody member, std::uint32_t sequence, Make &&make) {
  // FlatBuffers cannot nest one table's construction in another's, so `make` has to complete the
  // body before the Message around it is begun. The finish adds the four-byte size that
  // size-prefixed readers, such as the request fuzzer's, expect in front.
  flatbuffers::FlatBufferBuilder fbb;
  const flatbuffers::Offset<void> body = make(fbb);
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, member, body, sequence));
  return finished(fbb);
}

// Ends a table without adding a field to it. That needs no generated type, so it can stand as the
// body of a member for which there is none to create.
flatbuffers::Offset<void> empty_table(flatbuffers::FlatBufferBuilder &fbb) {
  return flatbuffers::Offset<void>(fbb.EndTable(fbb.StartTable()));
}

// The request and reply are whole size-prefixed messages without a frame header; the frame seeds
// add that themselves. The name becomes the file name and, for an API call, is also the key that
// index_of looks up.
struct recorded_call {
  std::string name;
  bytes request, reply;
};

// Runs one call of the library against a fresh fixture scene through the scene engine:
// its request and reply.
template <class Call>
recorded_call record_call(const std::string &name, Call &&call) {
  // A scene of its own for each call means that one which destroys or changes a resource leaves
  // the next call's fixture whole. The engine works on this scene, so the scene is declared first
  // and outlives it.
  emu::scene scene;
  const fz::fixture_handles handles = fz::fill_fixture(scene);
  emu::scene_engine engine(scene);
  recorded_call r{name, {}, {}};
  // The fake is shared by all recordings, so it is reset before this call's hook goes in. The hook
  // refers to locals of this function and may run only while they exist.
  zentile::testing::reset_fake();
  fake().exchange = [&](std::span<const std::uint8_t> request)
      -> std::expected<std::vector<std::uint8_t>, std::error_code> {
    emu::exchange_result result = engine.exchange(request);
    if (result.status != 0)
      return std::unexpected(zentile::rpc::ec::make_client_error(result.status));
    // The copy has to come before the move below hands the reply to the library. Each exchange
    // overwrites it, so what remains is the last reply, which matches the last request taken
    // further down.
    r.reply = result.reply;
    return std::move(result.reply);
  };
  zentile_context *ctx = nullptr;
  if (zentile_open(nullptr, &ctx) != ZENTILE_OK) std::abort();
  const zentile_status status = call(ctx, handles);
  zentile_close(ctx);
  // main records every call before it writes the first seed, so stopping here leaves the corpus as
  // it was. The context is closed by then, whichever way the call went.
  if (status != ZENTILE_OK) {
    std::fprintf(stderr, "make_seeds: %s answered 0x%x against the fixture\n", name.c_str(),
                 static_cast<unsigned>(status));
    std::exit(1);
  }
  // Needs at least one recorded request: a call that succeeds without an exchange could not be
  // recorded this way.
  r.request = fake().requests.back();
  return r;
}

// Runs every API call once against a fresh fixture scene.
std::vector<recorded_call> record_calls(std::uint8_t arg) {
  // Keeps the order of api_calls(). The frame seeds replay the calls in that order and take the
  // first as their ordinary call.
  std::vector<recorded_call> recorded;
  for (const auto &call : fz::api_calls()) {
    fz::out_arena out;
    recorded.push_back(record_call(call.name, [&](zentile_context *ctx, const auto &handles) {
      return call.invoke(ctx, handles, out, arg);
    }));
  }
  return recorded;
}

// An upload of a texture of `width` x `height` samples, which the engine takes: its
// request is larger than any ordinary call's.
recorded_call record_upload(std::int32_t width, std::int32_t height) {
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height);
  // The cast wraps at 256: sample 36 is 252 and sample 37 is 259 - 256 = 3. As 7 is odd, 256
  // samples pass before the pattern repeats.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  return record_call(fmt::format("upload_{}x{}", width, height),
                     [&](zentile_context *ctx, const fz::fixture_handles &handles) {
                       return zentile_set_texture_data(ctx, handles.texture[1], samples.data(),
                                                       width, height);
                     });
}

// The index goes into a seed as one byte, which the reply fuzzer reduces modulo the number of
// calls. A seed is therefore tied to the order of api_calls(): inserting or moving a call there
// points existing seeds at other calls. A name that is not in the table aborts instead of yielding
// a seed for the wrong call.
std::size_t index_of(const std::string &name) {
  const auto calls = fz::api_calls();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].name == name) return i;
  std::abort();
}

void reply_seeds(const std::vector<recorded_call> &calls, std::uint8_t arg) {
  // Lays out the reply fuzzer's input: a call at index 3 with argument 8 gives the bytes 3, 8 and
  // then the reply. The argument is the one the calls were recorded with, so the out-parameters
  // have the same sizes on replay.
  const auto seed = [&](const std::string &call, const bytes &reply) {
    return cat({{static_cast<std::uint8_t>(index_of(call)), arg}, reply});
  };
  for (const auto &c : calls) write("reply_fuzzer", c.name, seed(c.name, c.reply));

  // Replies the library must refuse or read with care.
  const auto response = [](auto &&fill) {
    // Union() drops the table's type, as message() wants an untyped offset. `fill` is captured by
    // copy because the returned lambda outlives this one's parameter.
    return [fill](flatbuffers::FlatBufferBuilder &fbb) { return fill(fbb).Union(); };
  };
  // The fuzzer opens a fresh context, whose first call carries sequence 1, so this well-formed
  // answer to sequence 2 belongs to no call it made.
  write("reply_fuzzer", "wrong_sequence",
        seed("get_view_size", message(wire::MessageBody::Response, 2, response([](auto &fbb) {
                                        const wire::Size2 size(1, 2);
                                        return wire::CreateResponse(fbb, 0, false, 0.0f, nullptr,
                                                                    &size);
                                      }))));
  // The sequence is right and the table is a valid one of the schema; only the member is wrong.
  write("reply_fuzzer", "call_table_instead_of_response",
        seed("destroy_view", message(wire::MessageBody::DestroyResource, 1, [](auto &fbb) {
               return wire::CreateDestroyResource(fbb, wire::ResourceKind::View, 1).Union();
             })));
  // Carries a value beside the failure status. The 7.0 must not reach the caller, as the fuzzer
  // checks that a failed call leaves its out-parameters untouched.
  write("reply_fuzzer", "engine_status",
        seed("get_sprite_depth", message(wire::MessageBody::Response, 1, response([](auto &fbb) {
                                           return wire::CreateResponse(
                                               fbb, ZENTILE_ERR_UNKNOWN_RESOURCE, false, 7.0f);
                                         }))));
  // Every field keeps its default, so the status reads as success while the position is absent.
  write("reply_fuzzer", "empty_response_for_a_struct",
        seed("get_view_position", message(wire::MessageBody::Response, 1, response([](auto &fbb) {
                                            return wire::CreateResponse(fbb);
                                          }))));
  // FlatBuffers verification makes sure that a vector lies inside the buffer, not how many
  // elements it has, so the count is left for the reader to check.
  write("reply_fuzzer", "ten_uv_values",
        seed("get_material_uv", message(wire::MessageBody::Response, 1, response([](auto &fbb) {
                                          const std::vector<float> uv{1, 2, 3, 4, 5,
                                                                      6, 7, 8, 9, 10};
                                          const auto values = fbb.CreateVector(uv);
                                          return wire::CreateResponse(fbb, 0, false, 0.0f, nullptr,
                                                                      nullptr, 0, 0, 0, values);
                                        }))));
  write("reply_fuzzer", "path_longer_than_the_buffer",
        seed("diag_get_server_path",
             message(wire::MessageBody::Response, 1, response([](auto &fbb) {
                       const auto path = fbb.CreateString(std::string(100, 'p'));
                       return wire::CreateResponse(fbb, 0, true, 0.0f, nullptr, nullptr, 0, 0, 0, 0,
                                                   0, 0, path);
                     }))));
  // Just the index and argument bytes, the shortest input that the fuzzer does not skip.
  write("reply_fuzzer", "empty", seed("create_view", {}));
}

void request_seeds(const std::vector<recorded_call> &calls) {
  // The request fuzzer hands its whole input to the engine, so no selector byte goes in front.
  for (const auto &c : calls) write("request_fuzzer", c.name, c.request);

  // The members the library never sends, and one this schema does not know.
  write("request_fuzzer", "member_0", message(wire::MessageBody::NONE, 1, empty_table));
  write("request_fuzzer", "response", message(wire::MessageBody::Response, 1, [](auto &fbb) {
          return wire::CreateResponse(fbb, 0, true).Union();
        }));
  write("request_fuzzer", "reserved28", message(wire::MessageBody::Reserved28, 1, empty_table));
  write("request_fuzzer", "reserved39_bytes",
        message(wire::MessageBody::Reserved39, 1, [](auto &fbb) {
          const std::vector<std::uint8_t> b{1, 2, 3};
          // Built from the inside out: the vector, then the content table that refers to it, then
          // the table around both.
          const auto content = wire::CreateReserved39Bytes(fbb, fbb.CreateVector(b));
          return wire::CreateReserved39(fbb, 1, wire::Reserved39Content::Reserved39Bytes,
                                        content.Union())
              .Union();
        }));
  write("request_fuzzer", "reserved39_arrays",
        message(wire::MessageBody::Reserved39, 1, [](auto &fbb) {
          const std::vector<std::uint16_t> a16{1, 2};
          const std::vector<std::uint32_t> a32{3, 4};
          const auto v16 = fbb.CreateVector(a16);
          const auto v32 = fbb.CreateVector(a32);
          const auto content = wire::CreateReserved39Arrays(fbb, 8, 1, 2, v16, v32);
          return wire::CreateReserved39(fbb, 2, wire::Reserved39Content::Reserved39Arrays,
                                        content.Union())
              .Union();
        }));
  write("request_fuzzer", "member_43", message(static_cast<wire::MessageBody>(43), 1, empty_table));
}

// The header's length is taken from the payload, so these frames are consistent in themselves.
// `value` is the call's result for a returned reply and a protocol status for a fault.
bytes reply_frame(protocol::reply_kind kind, std::int32_t value, const bytes &payload) {
  return cat(
      {of(protocol::encode_reply_header(kind, value, static_cast<std::uint32_t>(payload.size()))),
       payload});
}

// The announced length is the real one here. The seed that announces more than it sends has to
// encode its header directly.
bytes call_frame(std::uint32_t opnum, const bytes &payload) {
  return cat({of(protocol::encode_call_header(opnum, static_cast<std::uint32_t>(payload.size()))),
              payload});
}

void client_frame_seeds(const std::vector<recorded_call> &calls) {
  using protocol::reply_kind;
  const bytes accepted = of(zentile::protocol::encode_answer(protocol::status::ok));
  bytes session = accepted;
  session = cat({session, reply_frame(reply_kind::returned, 0, {})});  // Hello
  // Each reply was recorded on a fresh context, so they all answer a first call's sequence,
  // although they follow one another in one stream here.
  for (const auto &c : calls)
    session = cat({session, reply_frame(reply_kind::returned, 0, c.reply)});
  // The two ways a call can fail at this level: a normal return with an error value and no
  // payload, and a fault.
  session = cat({session, reply_frame(reply_kind::returned, ZENTILE_ERR_MESSAGE_VERIFICATION, {}),
                 reply_frame(reply_kind::fault, protocol::status::procnum_out_of_range, {})});
  // The leading byte belongs to the fuzzer and not to the stream; this seed and the next differ in
  // nothing else.
  write("client_frames_fuzzer", "every_reply", cat({{0}, session}));
  write("client_frames_fuzzer", "every_reply_split", cat({{3}, session}));
  write("client_frames_fuzzer", "refused",
        cat({{0}, of(zentile::protocol::encode_answer(protocol::status::unknown_interface))}));
  write("client_frames_fuzzer", "bytes_after_a_reply",
        cat({{0}, accepted, reply_frame(reply_kind::returned, 0, calls.front().reply), {0}}));

  // A reply larger than a connection's buffer and than the vector the library keeps,
  // then an ordinary one into that vector.
  const bytes long_path =
      message(wire::MessageBody::Response, 1, [](flatbuffers::FlatBufferBuilder &fbb) {
        const auto path = fbb.CreateString(std::string(40'000, 'p'));
        return wire::CreateResponse(fbb, 0, true, 0.0f, nullptr, nullptr, 0, 0, 0, 0, 0, 0, path)
            .Union();
      });
  const bytes large = cat({accepted, reply_frame(reply_kind::returned, 0, long_path),
                           reply_frame(reply_kind::returned, 0, calls.front().reply)});
  write("client_frames_fuzzer", "large_reply", cat({{0}, large}));
  write("client_frames_fuzzer", "large_reply_split", cat({{250}, large}));
}

void server_frame_seeds(const std::vector<recorded_call> &calls,
                        const std::vector<recorded_call> &uploads) {
  const bytes hello = of(protocol::encode_handshake());
  bytes session = cat({hello, call_frame(protocol::opnum_hello, {})});
  for (const auto &c : calls)
    session = cat({session, call_frame(protocol::opnum_exchange, c.request)});
  write("server_frames_fuzzer", "every_call", cat({{0}, session}));
  write("server_frames_fuzzer", "every_call_split", cat({{5}, session}));
  write("server_frames_fuzzer", "other_user", cat({{0x80}, session}));
  // Altered in a copy, as the seeds below still need the good handshake.
  bytes foreign = hello;
  foreign[18] = 5;  // another major version
  write("server_frames_fuzzer", "foreign_interface",
        cat({{0}, foreign, call_frame(protocol::opnum_hello, {})}));
  // These frames are well formed and their lengths are true; what is odd is the operation number,
  // a Hello with a payload, and an Exchange whose five bytes are no message.
  write("server_frames_fuzzer", "odd_calls",
        cat({{0},
             hello,
             call_frame(7, {1, 2, 3}),
             call_frame(protocol::opnum_hello, {9}),
             call_frame(protocol::opnum_exchange, {1, 2, 3, 4, 5})}));
  // The header promises 2,147,483,647 bytes and two follow.
  write("server_frames_fuzzer", "announces_more_than_it_sends",
        cat({{0},
             hello,
             of(protocol::encode_call_header(protocol::opnum_exchange, 0x7fffffff)),
             {1, 2}}));

  // Uploads too large for the session's buffer, each followed by an ordinary call.
  for (const auto &upload : uploads) {
    const bytes session = cat({hello, call_frame(protocol::opnum_exchange, upload.request),
                               call_frame(protocol::opnum_exchange, calls.front().request)});
    write("server_frames_fuzzer", upload.name, cat({{0}, session}));
  }
}

// Requests a browser sends the live view, and ones it must refuse; the first byte picks
// the parser's limits (0: the server's own).
void live_request_seeds() {
  const std::string secret(fz::live_secret), prefix(fz::live_prefix);
  const std::string host = "Host: 127.0.0.1:8080\r\n";
  const std::string browser = host +
                              "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n"
                              "Sec-Fetch-Site: same-origin\r\nConnection: keep-alive\r\n";
  // The fuzzer takes the first byte off and parses the rest as the head. The heads end with their
  // last header's line break, without the empty line that closes a head on the wire.
  const auto seed = [](const std::string &name, std::string head, std::uint8_t limits = 0) {
    write("live_request_fuzzer", name, cat({{limits}, bytes(head.begin(), head.end())}));
  };
  const std::string at = "/" + secret + prefix;
  seed("page", "GET " + at + "/ HTTP/1.1\r\n" + browser);
  // Without the final slash the target has exactly the prefix's segments, which the fuzzer expects
  // to be a redirect; the slash in the seed above adds an empty last segment and so leads inside.
  seed("redirect", "GET " + at + " HTTP/1.1\r\n" + host);
  seed("scene_json", "GET " + at + "/scene.json HTTP/1.1\r\n" + browser);
  seed("scene_json_without_secret", "GET " + prefix + "/scene.json HTTP/1.1\r\n" + browser);
  seed("texture", "GET " + at + "/texture/4.png?v=1a2b3c4d.4x4 HTTP/1.1\r\n" + browser);
  seed("feel", "GET " + at + "/feel?x=82&y=66.5 HTTP/1.1\r\n" + browser);
  // The path is a flat list of x,y pairs, here three points, the last one (120.5, -30).
  seed("swipe", "GET " + at + "/swipe?path=0,0,82,66,120.5,-3e1&step=2.5 HTTP/1.1\r\n" + browser);
  // The escaped commas decode to 10,20,30,40. HTTP/1.0 may go without a Host header, which a 1.1
  // request must have.
  seed("swipe_escaped", "HEAD " + at + "/swipe?path=10%2C20%2C30%2C40 HTTP/1.0\r\n");
  seed("cross_site", "GET " + at + "/scene.json HTTP/1.1\r\n" + host +
                         "Sec-Fetch-Site: cross-site\r\nOrigin: http://example.com\r\n");
  std::string many = "GET " + at + "/ HTTP/1.1\r\n" + host;
  // With Host, these make 100 headers.
  for (int i = 0; i < 99; ++i) many += fmt::format("X-Header-{}: value {}\r\n", i, i);
  seed("many_headers", many);
  // 0x83 has the high bit set, so limits_for gives lines of 16 + 3 * 16 = 64 bytes and a header
  // count of (0x83 >> 4) & 7 = 0. The request line's 56 bytes fit, and the first header is already
  // one too many.
  seed("many_headers_small_limits", many, 0x83);
  // The largest head the server hands over, its lines as long as a line may be; and a
  // swipe whose request line is that long.
  const zentile::emulator::live::http_limits limits;
  std::string largest = "GET " + at + "/ HTTP/1.1\r\n" + host;
  for (int i = 0; largest.size() < limits.head_bytes; ++i) {
    const std::string name = fmt::format("X-Fill-{}: ", i);
    const std::size_t left = limits.head_bytes - largest.size();
    std::size_t line = std::min(limits.line_bytes, left);
    // Avoids a remainder too short to hold a header's name and line break, which would make the
    // subtraction below wrap. Were line_bytes 100 and 110 bytes left, this line would shrink to 68
    // and leave 42, which the next turn takes whole. The head thus ends at exactly head_bytes.
    if (left > line && left - line < 32) line -= 32;  // room for a last line
    largest += name + std::string(line - name.size() - 2, 'f') + "\r\n";
  }
  seed("largest_head", largest);
  std::string path = "GET " + at + "/swipe?path=";
  const std::string end = "&step=100 HTTP/1.1";  // about a point a segment
  // A pair takes at most six characters, as in "49,29,". Stopping while 12 or fewer are spare
  // leaves at least seven after the last pair: four for "1,2." and three or more for the zeros, so
  // their count below cannot wrap. They bring the request line to exactly line_bytes, its line
  // break not counted.
  for (int i = 0; path.size() + end.size() + 12 < limits.line_bytes; ++i)
    path += fmt::format("{},{},", i % 50, (i * 7) % 30);
  path += "1,2.";
  path += std::string(limits.line_bytes - path.size() - end.size(), '0');  // 1,2.000...
  seed("longest_swipe_line", path + end + "\r\n" + browser);
  seed("truncated", "GET " + at + "/scene.js");
  // No body is ever read, so a request that announces one must be refused; only a length of 0 may
  // pass.
  seed("post_with_body", "POST " + at + "/feel HTTP/1.1\r\n" + host + "Content-Length: 5\r\n");
  seed("http_2", "GET / HTTP/2.0\r\n" + host);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  // Has to precede every seed function, as they all write below this directory.
  out_dir = argv[1];
  // The path buffer of the diagnostic call holds part of the fixture's path.
  constexpr std::uint8_t arg = 8;
  const std::vector<recorded_call> calls = record_calls(arg);
  // Past the session's buffer, into a block of the request's size; and past the first
  // step of a block that grows with the request.
  const std::vector<recorded_call> uploads{record_upload(256, 300), record_upload(512, 400)};
  reply_seeds(calls, arg);
  request_seeds(calls);
  client_frame_seeds(calls);
  server_frame_seeds(calls, uploads);
  live_request_seeds();
  return 0;
}
