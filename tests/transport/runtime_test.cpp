// The stand-in RPC runtime on its own: string bindings, handles and what a call
// through a bad handle or to a missing server raises.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zentile/c-api/linux/lrpc_codec.h"
#include "zentile/c-api/linux/rpc_runtime.h"

namespace {

using namespace zentile::lrpc;
using zentile::rpc::wide_char;

// A null pointer turns into visible text, because building a string from null is undefined; a
// failed comparison then prints it instead of crashing.
std::u16string text(const wide_char *s) { return s == nullptr ? u"<null>" : std::u16string(s); }

// Keeps the low byte of each unit, which is enough for the ASCII bindings traced here. Null is
// handled first because one of the parse cases passes it.
std::string narrow(const char16_t *s) {
  if (s == nullptr) return "<null>";
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

// A mutable copy of a literal, as the runtime takes non-const strings.
struct wide {
  // A string cannot hold null, so the flag remembers it and get() hands null back; an empty
  // literal still arrives as a non-null pointer to an empty string.
  explicit wide(const char16_t *s) : value(s == nullptr ? u"" : s), null(s == nullptr) {}
  // The pointer leads into `value`, so the object must outlive the call it is passed to. That is
  // why the tests keep each one in a named local.
  rpc_wstr get() { return null ? nullptr : value.data(); }
  std::u16string value;
  bool null;
};

// Gives the code of the rpc_exception that the call throws, or 0 if it returns normally.
// Exceptions of other types pass through and fail the test.
std::int32_t raised_by(auto &&call) {
  try {
    call();
  } catch (const rpc_exception &e) {
    return e.code();
  }
  return 0;
}

// Calls reach for the runtime folder; keep it private and empty.
class runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the string must be mutable and afterwards holds the
    // real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "zentile-rt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
  // give. The caller frees the handle.
  rpc_handle bind(const char16_t *string_binding) {
    wide s(string_binding);
    rpc_handle h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(s.get(), &h), status::ok);
    return h;
  }

  std::string dir_;
};

struct compose_case {
  // A null field reaches the runtime as a null pointer, which means the part is absent.
  const char16_t *uuid, *protseq, *address, *endpoint, *options;
  const char16_t *expected;
};

TEST_F(runtime, ComposeLeavesOutTheNullParts) {
  const compose_case cases[] = {
      {nullptr, u"ncalrpc", nullptr, u"IOrvelService", nullptr, u"ncalrpc:[IOrvelService]"},
      {u"1a6d4d17-0a51-452f-9a75-560227ea19a4", u"ncalrpc", u"here", u"E", u"opt",
       u"1a6d4d17-0a51-452f-9a75-560227ea19a4@ncalrpc:here[E,opt]"},
      {nullptr, u"ncalrpc", nullptr, nullptr, nullptr, u"ncalrpc:"},
  };
  for (const auto &c : cases) {
    wide uuid(c.uuid), protseq(c.protseq), address(c.address), endpoint(c.endpoint),
        options(c.options);
    rpc_wstr composed = nullptr;
    ASSERT_EQ(RpcStringBindingComposeW(uuid.get(), protseq.get(), address.get(), endpoint.get(),
                                       options.get(), &composed),
              status::ok);
    EXPECT_EQ(text(composed), c.expected);
    EXPECT_EQ(RpcStringFreeW(&composed), status::ok);
    EXPECT_EQ(composed, nullptr);
  }
}

struct parse_case {
  const char16_t *binding;
  rpc_status expected;
};

TEST_F(runtime, StringBindingsThatCannotBeBoundLeaveTheHandleAlone) {
  // The first cases break the shape of the string; later ones are well formed but name another
  // protocol, a bad UUID or an unusable endpoint. "ncalrpc:" can be composed, as the test above
  // shows, yet not bound.
  const parse_case cases[] = {
      {nullptr, status::invalid_string_binding},
      {u"ncalrpc", status::invalid_string_binding},
      {u"ncalrpc:[IOrvelService", status::invalid_string_binding},
      {u"ncalrpc:[IOrvelService]x", status::invalid_string_binding},
      {u"ncacn_ip_tcp:host[4747]", status::protseq_not_supported},
      {u"not-a-uuid@ncalrpc:[IOrvelService]", status::invalid_string_uuid},
      {u"ncalrpc:", status::invalid_endpoint_format},
      {u"ncalrpc:[]", status::invalid_endpoint_format},
      {u"ncalrpc:[..]", status::invalid_endpoint_format},
      {u"ncalrpc:[../IOrvelService]", status::invalid_endpoint_format},
      {u"ncalrpc:[with space]", status::invalid_endpoint_format},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(narrow(c.binding));
    wide s(c.binding);
    // The address of a local is a value no bind would produce, so both overwriting the handle and
    // nulling it would show.
    int sentinel = 0;
    rpc_handle h = &sentinel;
    EXPECT_EQ(RpcBindingFromStringBindingW(s.get(), &h), c.expected);
    EXPECT_EQ(h, &sentinel);
  }
}

TEST_F(runtime, AFreedHandleIsNullAndCannotBeFreedAgain) {
  rpc_handle h = bind(u"ncalrpc:[IOrvelService]");
  ASSERT_NE(h, nullptr);
  // Freeing nulls only the variable it is given; the copy keeps the old value, to try a handle
  // that is not null but no longer live.
  const rpc_handle copy = h;
  EXPECT_EQ(RpcBindingFree(&h), status::ok);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(RpcBindingFree(&h), status::invalid_binding);  // the null handle
  rpc_handle stale = copy;
  EXPECT_EQ(RpcBindingFree(&stale), status::invalid_binding);  // the released one
}

TEST_F(runtime, CallsThroughANullOrReleasedHandleRaiseInvalidBinding) {
  EXPECT_EQ(raised_by([] { Hello(nullptr); }), status::invalid_binding);
  rpc_handle h = bind(u"ncalrpc:[IOrvelService]");
  const rpc_handle released = h;
  ASSERT_EQ(RpcBindingFree(&h), status::ok);
  EXPECT_EQ(raised_by([&] { Hello(released); }), status::invalid_binding);
}

TEST_F(runtime, BindingConnectsToNothingAndTheFirstCallFindsNoServer) {
  rpc_handle h = bind(u"ncalrpc:[IOrvelService]");
  EXPECT_EQ(raised_by([&] { Hello(h); }), status::server_unavailable);
  const unsigned char req[8] = {};
  unsigned char *resp = nullptr;
  std::uint32_t resp_len = 0;
  // The failed call leaves `resp` null, so there is no reply to free, and the handle itself still
  // has to be released.
  EXPECT_EQ(raised_by([&] { Exchange(h, req, sizeof req, &resp, &resp_len); }),
            status::server_unavailable);
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(RpcBindingFree(&h), status::ok);
}

TEST_F(runtime, ExchangeRefusesArgumentsItCannotMarshal) {
  rpc_handle h = bind(u"ncalrpc:[IOrvelService]");
  const unsigned char req[8] = {};
  unsigned char *resp = nullptr;
  std::uint32_t resp_len = 0;
  // No server runs here, so a status other than server_unavailable shows that the arguments are
  // checked before connecting.
  EXPECT_EQ(raised_by([&] { Exchange(h, nullptr, 0, &resp, &resp_len); }),
            status::null_ref_pointer);
  EXPECT_EQ(raised_by([&] { Exchange(h, req, sizeof req, nullptr, &resp_len); }),
            status::null_ref_pointer);
  // `req` has only 8 bytes, so this relies on the length being refused before the request is read.
  EXPECT_EQ(raised_by([&] { Exchange(h, req, max_payload + 1u, &resp, &resp_len); }),
            status::bad_stub_data);
  EXPECT_EQ(RpcBindingFree(&h), status::ok);
}

}  // namespace
