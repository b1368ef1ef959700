// What others read of the scene: its snapshot, the JSON dump and the trace lines.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "engine_client.h"
#include "scene_json.h"
#include "trace.h"

namespace zentile::emulator::testing {
namespace {

using kind = wire::ResourceKind;

// Shared and copied samples are told apart by comparing buffer addresses: an equal data() pointer
// means the same storage, a different one means that the scene moved to a new buffer. How long
// each snapshot variable lives is therefore part of the test, and storing a temporary snapshot in
// a variable would change the outcome.
TEST_F(engine_test, SnapshotsShareSamplesAndKeepThemWhileTheTextureChanges) {
  ASSERT_EQ(client.set_texture_data(texture, {1, 2, 3, 4}, 2, 2), ZENTILE_OK);
  // The snapshot is a temporary that is gone at the end of this statement, so only the address
  // remains. It is compared later and never read through.
  const std::uint8_t *stored = scene_.snapshot().textures.at(0).samples->data();

  // No snapshot holds the samples: the update writes them in place.
  ASSERT_EQ(client.set_texture_data_partial(texture, {9}, 1, 0), ZENTILE_OK);
  // From here to the end of the test this snapshot holds the buffer, so the next write can no
  // longer happen in place.
  const scene_snapshot held = scene_.snapshot();
  EXPECT_EQ(held.textures.at(0).samples->data(), stored);

  // A held snapshot keeps the bytes it saw; the scene moves to a copy.
  ASSERT_EQ(client.set_texture_data_partial(texture, {7}, 1, 3), ZENTILE_OK);
  EXPECT_EQ(*held.textures.at(0).samples, (std::vector<std::uint8_t>{9, 2, 3, 4}));
  const scene_snapshot after = scene_.snapshot();
  // The partial update takes the length before the offset: {7}, 1, 3 writes one byte at index 3,
  // which turns 9, 2, 3, 4 into 9, 2, 3, 7.
  EXPECT_EQ(*after.textures.at(0).samples, (std::vector<std::uint8_t>{9, 2, 3, 7}));
  EXPECT_NE(after.textures.at(0).samples->data(), held.textures.at(0).samples->data());

  // As many new samples are written over the old ones only while no snapshot holds them.
  ASSERT_EQ(client.set_texture_data(texture, {6, 6, 6, 6}, 4, 1), ZENTILE_OK);
  EXPECT_EQ(*after.textures.at(0).samples, (std::vector<std::uint8_t>{9, 2, 3, 7}));
  // `after` still holds the previous buffer, so the four sixes had to go elsewhere. This temporary
  // snapshot notes the new address and lets the buffer go again, which the reuse check below
  // depends on.
  const std::uint8_t *moved = scene_.snapshot().textures.at(0).samples->data();
  EXPECT_NE(moved, after.textures.at(0).samples->data());
  ASSERT_EQ(client.set_texture_data(texture, {8, 8, 8, 8}, 2, 2), ZENTILE_OK);
  const scene_snapshot replaced = scene_.snapshot();
  // The shape went from 4x1 to 2x2, but both need four bytes and nothing held the buffer, so the
  // address stays the same. The count of samples decides the reuse, not the width and height.
  EXPECT_EQ(replaced.textures.at(0).samples->data(), moved);
  EXPECT_EQ(*replaced.textures.at(0).samples, (std::vector<std::uint8_t>{8, 8, 8, 8}));
  EXPECT_EQ(replaced.textures.at(0).size, (size2{2, 2}));

  // Replacing all samples leaves the held snapshot alone too.
  ASSERT_EQ(client.set_texture_data(texture, {5}, 1, 1), ZENTILE_OK);
  // `held` saw the 2x2 texture from the start of the test, so it still has four samples although
  // the scene now has one.
  EXPECT_EQ(held.textures.at(0).samples->size(), 4u);
}

// The fixture supplies one resource of each kind. The extra view gives one list two entries, so
// that an order can be seen at all. The size checks are ASSERTs because the indexing after them
// would be out of range on a shorter list.
TEST_F(engine_test, SnapshotListsEveryResourceInHandleOrder) {
  const handle later_view = client.create(kind::View);
  const scene_snapshot snap = scene_.snapshot();
  ASSERT_EQ(snap.views.size(), 2u);
  EXPECT_EQ(snap.views[0].id, view);
  EXPECT_EQ(snap.views[1].id, later_view);
  ASSERT_EQ(snap.sprites.size(), 1u);
  EXPECT_EQ(snap.sprites[0].id, sprite);
  ASSERT_EQ(snap.materials.size(), 1u);
  ASSERT_EQ(snap.textures.size(), 1u);
  // Readers may dereference `samples` without a null check: a texture that never received data has
  // an empty vector, not a null pointer.
  EXPECT_NE(snap.textures[0].samples, nullptr);  // even while the texture is empty
  EXPECT_TRUE(snap.textures[0].samples->empty());
}

// The CRC-32 of the digits 1 to 9 is the customary check value of the algorithm, so a wrong
// polynomial, bit order or final inversion shows up here. The JSON dump test uses the same nine
// digits as texture data and expects the same number in its text.
TEST(scene_json, CheckValueOfCrc32) {
  const std::string_view text = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()}), 0xCBF43926u);
  // With no input the initial value and the final inversion cancel out, which leaves 0.
  EXPECT_EQ(crc32({}), 0u);
}

TEST(scene_json, StringsAreEscapedAndNonUtf8BytesReplaced) {
  // The inputs are string views so that one can contain a zero byte. That row passes its length of
  // 3, since a plain literal would end at the zero.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},                                  // never a UTF-8 byte
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

// The requests give many properties a value other than their default, then the whole dump is
// compared as one string. What is not set, such as the view's position or the sprite's size, has
// to appear with its default. A new key in the dump, or another order of keys, needs a change to
// the expected text here.
TEST_F(engine_test, JsonDumpHoldsEveryResourceAndProperty) {
  const wire::Vec2 pos(1.5f, -2.0f), pivot(0.5f, 0.5f);
  const wire::Size2 size(32, 16);
  ASSERT_EQ(client.send([&](auto &f) { return wire::CreateSetViewSize(f, view, &size); }).code(),
            ZENTILE_OK);
  ASSERT_EQ(client.send([&](auto &f) { return wire::CreateAddSprite(f, view, sprite); }).code(),
            ZENTILE_OK);
  ASSERT_EQ(
      client.send([&](auto &f) { return wire::CreateSetSpritePosition(f, sprite, &pos); }).code(),
      ZENTILE_OK);
  ASSERT_EQ(client
                .send([&](auto &f) {
                  // JSON has no literal for NaN or the infinities, so the dump writes them as the
                  // strings "NaN" and "-Infinity". Theta covers the first and the depth below
                  // covers the second.
                  return wire::CreateSetSpriteRotation(
                      f, sprite, std::numeric_limits<float>::quiet_NaN(), &pivot);
                })
                .code(),
            ZENTILE_OK);
  ASSERT_EQ(client
                .send([&](auto &f) {
                  return wire::CreateSetSpriteDepth(f, sprite,
                                                    -std::numeric_limits<float>::infinity());
                })
                .code(),
            ZENTILE_OK);
  ASSERT_EQ(client.send([&](auto &f) { return wire::CreateSetSpriteMaterial(f, sprite, material); })
                .code(),
            ZENTILE_OK);
  // Only slot 1 receives a texture and, in the next request, wrapping mode 2. The other seven
  // slots show what an untouched slot looks like.
  ASSERT_EQ(
      client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, material, texture, 1); })
          .code(),
      ZENTILE_OK);
  ASSERT_EQ(
      client.send([&](auto &f) { return wire::CreateSetMaterialWrappingMode(f, material, 1, 2); })
          .code(),
      ZENTILE_OK);
  const std::string_view digits = "123456789";
  // Nine digits fill a 3x3 texture exactly. The dump gives their count and checksum instead of the
  // samples.
  ASSERT_EQ(client.set_texture_data(texture, {digits.begin(), digits.end()}, 3, 3), ZENTILE_OK);
  ASSERT_EQ(client
                .send([&](auto &f) {
                  // The path contains a backslash and quotes, so the dump has to escape them. The
                  // literal here and the expected text differ by that one level of escaping.
                  return wire::CreateDiagSetServerEnabled(f, true,
                                                          f.CreateString("C:\\diag \"x\""));
                })
                .code(),
            ZENTILE_OK);

  // A template for one slot, with the default UV corners written out. The placeholders are filled
  // in by text replacement, not by printf.
  const std::string slot =
      R"({"index":%d,"texture":%s,"uv":[0.0,0.0,1.0,0.0,1.0,1.0,0.0,1.0],"wrapping_mode":%s})";
  std::string slots;
  for (int i = 0; i < 8; ++i) {
    if (i) slots += ",";
    std::string s = slot;
    s.replace(s.find("%d"), 2, std::to_string(i));
    // Each find returns the first placeholder still left, so the order of these two replacements
    // matters: the first %s is the texture and the second is the wrapping mode. Slot 1 gets the
    // texture's handle and 2, the others get 0 and 0.
    s.replace(s.find("%s"), 2, i == 1 ? std::to_string(texture) : "0");
    s.replace(s.find("%s"), 2, i == 1 ? "2" : "0");
    slots += s;
  }
  // One resource per line, each compact; keys in a fixed order.
  const std::string expected =
      "{\n"
      "  \"views\": [\n"
      "    {\"handle\":" +
      std::to_string(view) +
      ",\"enabled\":true,\"position\":{\"x\":0.0,\"y\":0.0},"
      "\"size\":{\"width\":32,\"height\":16},\"sprites\":[" +
      std::to_string(sprite) +
      "]}\n"
      "  ],\n"
      "  \"sprites\": [\n"
      "    {\"handle\":" +
      std::to_string(sprite) +
      ",\"enabled\":true,\"position\":{\"x\":1.5,\"y\":-2.0},"
      "\"size\":{\"width\":0,\"height\":0},\"theta\":\"NaN\",\"pivot\":{\"x\":0.5,\"y\":0.5},"
      "\"depth\":\"-Infinity\",\"material\":" +
      std::to_string(material) +
      "}\n"
      "  ],\n"
      "  \"materials\": [\n"
      "    {\"handle\":" +
      std::to_string(material) + ",\"slots\":[" + slots +
      "]}\n"
      "  ],\n"
      "  \"textures\": [\n"
      "    {\"handle\":" +
      std::to_string(texture) +
      ",\"size\":{\"width\":3,\"height\":3},\"data_size\":9,\"data_crc32\":\"cbf43926\"}\n"
      "  ],\n"
      "  \"texture_bytes\": 9,\n"
      "  \"diagnostics\": {\"server_enabled\":true,\"path\":\"C:\\\\diag \\\"x\\\"\"}\n"
      "}\n";
  // An exact comparison also fixes the indentation, the line breaks and the newline at the end.
  EXPECT_EQ(to_json(scene_.snapshot()), expected);
}

// A scene with no resources still writes all its keys. An empty list stays on one line as [],
// unlike a filled one, which puts each resource on a line of its own.
TEST(scene_json, EmptySceneIsAnEmptyDocument) {
  scene empty;
  EXPECT_EQ(
      to_json(empty.snapshot()),
      "{\n  \"views\": [],\n  \"sprites\": [],\n  \"materials\": [],\n  \"textures\": [],\n"
      "  \"texture_bytes\": 0,\n  \"diagnostics\": {\"server_enabled\":false,\"path\":\"\"}\n}\n");
}

// An engine on a scene of its own, with a trace callback that collects the lines in `lines`. Tests
// act through `client`, or hand raw bytes to `engine`, and then read what was traced. An exchange
// adds two lines, the request and then its outcome, so tests clear `lines` after their setup to
// make the indexes start at 0.
class trace_test : public ::testing::Test {
 protected:
  // Each line without its time and caller, which start it as "HH:MM:SS.uuuuuu conn N ".
  std::vector<std::string> bodies() const {
    // The caller is either a connection or a process, and its number may be "-". The pattern is
    // static so that it is compiled once, not for each call.
    static const std::regex start(R"(^\d\d:\d\d:\d\d\.\d{6} (conn|pid) (-|\d+) )");
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, start)) << line;
      // A line without the expected start fails the check above but is still returned whole, so
      // the result keeps one entry per line and the callers' indexes stay right.
      out.push_back(m.empty() ? line : m.suffix().str());
    }
    return out;
  }

  // The order of the members matters: `scene_` and `lines` are declared before the engine that
  // refers to them, and the engine before the client that uses it. They are constructed in this
  // order and destroyed in reverse.
  scene scene_;
  std::vector<std::string> lines;
  // The callback receives a view, so the text is copied into a string that the fixture owns.
  scene_engine engine{scene_, [this](std::string_view line) { lines.emplace_back(line); }};
  engine_client client{engine};
};

// Creating the sprite used sequence 1 and its lines are cleared, so the two calls below carry 2
// and 3. They leave four lines: request, reply, request, reply.
TEST_F(trace_test, EachRequestAndReplyIsOneLineDecodedByFieldName) {
  const handle sprite = client.create(kind::Sprite);
  const wire::Vec2 pos(1.5f, -2.0f);
  lines.clear();
  client.send([&](auto &f) { return wire::CreateSetSpritePosition(f, sprite, &pos); });
  // No resource has this handle, so the reply is an error. It shows that a failed call is traced
  // like a successful one, with its status by name.
  client.send([&](auto &f) { return wire::CreateGetSpritePosition(f, sprite + 100); });
  ASSERT_EQ(lines.size(), 4u);
  const auto b = bodies();
  EXPECT_EQ(b[0], "request { body_type: SetSpritePosition, body: { sprite: " +
                      std::to_string(sprite) + ", pos: { x: 1.5, y: -2.0 } }, sequence: 2 }");
  EXPECT_EQ(b[1], "reply { body_type: Response, body: { status: 0x0 ZENTILE_OK }, sequence: 2 }");
  EXPECT_EQ(b[3],
            "reply { body_type: Response, body: { status: 0x20001 ZENTILE_ERR_UNKNOWN_RESOURCE }, "
            "sequence: 3 }");
  // A line break inside an entry would break the rule of one line for each request or reply.
  for (const std::string &line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A scalar at its default is not on the wire, yet the line shows it: what was created,
// switched off or set to zero. A reply shows the result field its call returned.
TEST_F(trace_test, FieldsAtTheirDefaultAreShown) {
  const handle sprite = client.create(kind::Sprite);
  const auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "request { body_type: CreateResource, body: { kind: Sprite }, sequence: 1 }");
  EXPECT_EQ(b[1], "reply { body_type: Response, body: { status: 0x0 ZENTILE_OK, handle_value: " +
                      std::to_string(sprite) + " }, sequence: 1 }");

  // One request and the text expected for it. `send` is a closure, so that creating a view through
  // the client and building a table by hand fit in the same list.
  struct defaults_case {
    const char *name;
    std::function<void()> send;
    std::string body;
  };
  const wire::Vec2 origin(0, 0);
  const std::string s = std::to_string(sprite);
  const defaults_case cases[] = {
      {"a view", [&] { client.create(kind::View); },
       "body_type: CreateResource, body: { kind: View }"},
      {"a disabled sprite",
       [&] {
         client.send([&](auto &f) { return wire::CreateSetSpriteEnabled(f, sprite, false); });
       },
       "body_type: SetSpriteEnabled, body: { sprite: " + s + ", enabled: false }"},
      {"a rotation of 0 about the origin",
       [&] {
         // The pivot is a struct and not a scalar, so it is written even when both its coordinates
         // are zero. Theta is the field left out at 0.
         client.send([&](auto &f) { return wire::CreateSetSpriteRotation(f, sprite, 0, &origin); });
       },
       "body_type: SetSpriteRotation, body: { sprite: " + s +
           ", theta: 0.0, pivot: { x: 0.0, y: 0.0 } }"},
      {"handle 0, slot 0",
       [&] { client.send([](auto &f) { return wire::CreateGetMaterialUv(f, 0, 0); }); },
       "body_type: GetMaterialUv, body: { material: 0, index: 0 }"},
      {"a reserved call of no content",
       [&] { client.send([](auto &f) { return wire::CreateReserved39(f); }); },
       "body_type: Reserved39, body: { kind8: 0, content_type: NONE }"},
  };
  for (const defaults_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case keeps its request at index 0. Two lines are expected whatever
    // status the call gets, as the reserved call is answered with an error.
    lines.clear();
    c.send();
    ASSERT_EQ(lines.size(), 2u);
    const std::string request = bodies()[0];
    // The sequence number grows from case to case, so the line is cut before its last ",
    // sequence:" and only the part in front is compared.
    EXPECT_EQ(request.substr(0, request.rfind(", sequence:")), "request { " + c.body);
  }
}

// The number is printed as 32 unsigned bits, so -1 becomes 0xffffffff. A value without a name
// still yields text, marked as unknown.
TEST_F(trace_test, StatusesAreHexWithTheirName) {
  EXPECT_EQ(describe_status(0), "0x0 ZENTILE_OK");
  EXPECT_EQ(describe_status(0x70002), "0x70002 ZENTILE_ERR_INVALID_TEXTURE_INDEX");
  EXPECT_EQ(describe_status(0x4ffff), "0x4ffff ZENTILE_ERR_CLIENT");
  EXPECT_EQ(describe_status(0x12345), "0x12345 (unknown)");
  EXPECT_EQ(describe_status(-1), "0xffffffff (unknown)");

  // Three bytes fail verification, so there is no reply to decode. The second line then gives the
  // result of the exchange itself.
  engine.exchange(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(bodies()[1], "reply none, Exchange result 0x30002 ZENTILE_ERR_MESSAGE_VERIFICATION");
}

// Each line starts with the time (UTC) and the caller the serving thread was given; the
// reply's time is the answer's, not the request's.
TEST_F(trace_test, LinesCarryTheTimeAndTheCaller) {
  {
    // The scope names the caller for this thread until the closing brace. The first create is
    // traced as conn 7, and the one after the block has no caller again.
    const trace_caller_scope caller({"conn", 7});
    client.create(kind::View);
  }
  client.create(kind::View);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(lines[i].substr(15, 8), i < 2 ? " conn 7 " : " conn - ") << lines[i];
  EXPECT_EQ(this_thread_trace_caller.id, 0u);  // the scope gave the thread back

  // The system clock counts from midnight UTC, so the remainder after whole days is the time of
  // day in seconds, comparable with the stamp in the line.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()) %
                   std::chrono::days(1);
  const auto hh = std::stoi(lines[0].substr(0, 2)), mm = std::stoi(lines[0].substr(3, 2)),
             ss = std::stoi(lines[0].substr(6, 2));
  const long stamped = hh * 3600 + mm * 60 + ss;
  // The remainder allows for midnight passing between the stamp and this check. Stamped at
  // 23:59:58 (86398) and read at 00:00:02 (2), the difference is 86396, and 86396 % 86395 is 1.
  // Without a midnight in between, a difference of up to 5 seconds is left as it is.
  EXPECT_LE(std::abs(now.count() - stamped) % (24 * 3600 - 5), 5) << lines[0];
  for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(lines[i - 1].substr(0, 15), lines[i].substr(0, 15));
}

// The limit of 400 characters shows that the content is cut, and the searches show that the line
// still tells the real size: 1 << 20 is 1048576 elements. The size of the texture has to stay
// readable as well.
TEST_F(trace_test, LongVectorsAndStringsAreAbbreviated) {
  const handle texture = client.create(kind::Texture);
  lines.clear();
  const std::vector<std::uint8_t> samples(1 << 20, 0xab);
  ASSERT_EQ(client.set_texture_data(texture, samples, 1024, 1024), ZENTILE_OK);
  const std::string long_path(100'000, 'p');
  // The status is of no interest here. The request is traced at index 2, after the request and
  // reply of the texture call.
  client.send([&](auto &f) {
    return wire::CreateDiagSetServerEnabled(f, true, f.CreateString(long_path));
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_LT(lines[0].size(), 400u);
  EXPECT_NE(lines[0].find("size: { width: 1024, height: 1024 }"), std::string::npos);
  // The samples are 0xab and are printed in decimal, hence 171.
  EXPECT_NE(lines[0].find("data: [ 171, 171,"), std::string::npos);
  EXPECT_NE(lines[0].find(", ... (1048576 elements) ]"), std::string::npos);
  EXPECT_LT(lines[2].size(), 400u);
  EXPECT_NE(lines[2].find("(100000 bytes)"), std::string::npos);
}

TEST_F(trace_test, RefusedAndUnknownRequestsAreTracedWithoutWalkingThem) {
  engine.exchange(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(bodies()[0], "request of 3 bytes failed verification");

  // A body type of NONE, and a reserved union member of type NONE, still carry a table.
  lines.clear();
  // This message is built by hand because its type contradicts its content: it says NONE but
  // carries a table. The body is finished before the message is created, as FlatBuffers tables
  // cannot be nested while they are built.
  flatbuffers::FlatBufferBuilder fbb;
  const auto body = wire::CreateReserved28(fbb).Union();
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, wire::MessageBody::NONE, body, 4));
  // The bytes still belong to the builder, which has to outlive this call.
  engine.exchange({fbb.GetBufferPointer(), fbb.GetSize()});
  client.send([](auto &f) {
    const auto content = wire::CreateReserved28(f).Union();
    return wire::CreateReserved39(f, 0, wire::Reserved39Content::NONE, content);
  });
  ASSERT_EQ(lines.size(), 4u);
  const auto b = bodies();
  // Without a type nothing says how to read the table, so the line leaves the body out and keeps
  // only the type and the sequence.
  EXPECT_EQ(b[0], "request { body_type: NONE, sequence: 4 }");
  EXPECT_EQ(b[1],
            "reply { body_type: Response, body: { status: 0x30001 ZENTILE_ERR_UNKNOWN_CALL }, "
            "sequence: 4 }");
  // The same holds one level down: the whole body is left out because its content has no type. The
  // sequence is 1 because the message before it bypassed the client, which makes this the client's
  // first request.
  EXPECT_EQ(b[2], "request { body_type: Reserved39, sequence: 1 }");
}

}  // namespace
}  // namespace zentile::emulator::testing
