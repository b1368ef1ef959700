#include "trace.h"

#include <flatbuffers/minireflect.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine_generated.h"
#include "zentile.h"

namespace zentile::emulator {

namespace {

// A message as "{ name: value, ... }". A scalar field that is not on the wire holds its
// default (always 0 in this schema), and is shown with it; so is a missing status. A
// Response's other fields are shown only when present: the engine writes the one its
// call returns. Vectors and strings are cut short (trace_vector_elements,
// trace_string_bytes); the elements past the cut are still walked, but not printed.
class trace_visitor final : public flatbuffers::IterationVisitor {
 public:
  std::string s;

  void StartSequence() override {
    frames_.push_back({next_is_response_});
    next_is_response_ = false;
    put("{");
  }
  void EndSequence() override {
    put(" }");
    frames_.pop_back();
  }
  void Field(size_t, size_t, flatbuffers::ElementaryType type, bool is_vector,
             const flatbuffers::TypeTable *type_table, const char *name,
             const uint8_t *val) override {
    frame &f = frames_.back();
    const bool is_status = std::strcmp(name, "status") == 0 && f.response;
    status_next_ = is_status;
    if (val == nullptr) {
      // Offsets (tables, structs, vectors, strings) that are absent have no default.
      const bool scalar =
          !is_vector && type != flatbuffers::ET_STRING && type != flatbuffers::ET_SEQUENCE;
      if (!scalar || (f.response && !is_status)) return;
    }
    put(f.fields++ == 0 ? " " : ", ");
    put(name);
    put(": ");
    // The union that follows is a Response: its table shows its fields its own way.
    if (type == flatbuffers::ET_SEQUENCE && !is_vector) next_is_response_ = last_utype_response_;
    if (val == nullptr) {
      static constexpr uint8_t zeros[8] = {};
      flatbuffers::IterateValue(type, zeros, type_table, nullptr, -1, this);
    }
  }
  void UType(uint8_t x, const char *name) override {
    last_utype_response_ = name != nullptr && std::strcmp(name, "Response") == 0;
    named(x, name);
  }
  void Bool(bool x) override { put(x ? "true" : "false"); }
  void Char(int8_t x, const char *name) override { named(x, name); }
  void UChar(uint8_t x, const char *name) override { named(x, name); }
  void Short(int16_t x, const char *name) override { named(x, name); }
  void UShort(uint16_t x, const char *name) override { named(x, name); }
  void Int(int32_t x, const char *name) override {
    if (status_next_) {
      status_next_ = false;
      return put(describe_status(x));
    }
    named(x, name);
  }
  void UInt(uint32_t x, const char *name) override { named(x, name); }
  void Long(int64_t x) override { put(fmt::format("{}", x)); }
  void ULong(uint64_t x) override { put(fmt::format("{}", x)); }
  void Float(float x) override { put(flatbuffers::NumToString(x)); }
  void Double(double x) override { put(flatbuffers::NumToString(x)); }
  void String(const flatbuffers::String *str) override {
    if (muted()) return;
    const std::size_t shown = std::min<std::size_t>(str->size(), trace_string_bytes);
    flatbuffers::EscapeString(str->c_str(), shown, &s, true, false);
    if (shown < str->size()) s += fmt::format(" ({} bytes)", str->size());
  }
  void Unknown(const uint8_t *) override { put("(?)"); }
  void StartVector() override {
    put("[");
    vectors_.push_back(0);
  }
  void Element(size_t i, flatbuffers::ElementaryType, const flatbuffers::TypeTable *,
               const uint8_t *) override {
    vectors_.back() = i + 1;
    put(i == 0 ? " " : ", ");
  }
  void EndVector() override {
    const std::size_t count = vectors_.back();
    vectors_.pop_back();
    if (count > trace_vector_elements) put(fmt::format(", ... ({} elements)", count));
    put(" ]");
  }

 private:
  struct frame {
    bool response;
    std::size_t fields = 0;
  };

  // Inside an element past the shown ones of any enclosing vector.
  bool muted() const {
    for (const std::size_t count : vectors_)
      if (count > trace_vector_elements) return true;
    return false;
  }
  void put(std::string_view text) {
    if (!muted()) s += text;
  }
  template <typename T>
  void named(T x, const char *name) {
    if (name != nullptr)
      put(name);
    else
      put(fmt::format("{}", x));
  }

  std::vector<frame> frames_;
  std::vector<std::size_t> vectors_;  // elements seen so far, per open vector
  bool next_is_response_ = false;
  bool last_utype_response_ = false;
  bool status_next_ = false;
};

// Mini-reflection reads before its tables for a union value whose type is NONE. The two
// messages that can carry one are no calls; their line shows the envelope only.
bool walkable(const zentile::wire::Message &m) {
  using zentile::wire::MessageBody;
  if (m.body_type() == MessageBody::NONE) return false;
  if (m.body_type() != MessageBody::Reserved39) return true;
  const auto *reserved = m.body_as_Reserved39();
  return reserved->content_type() != zentile::wire::Reserved39Content::NONE ||
         reserved->content() == nullptr;
}

// "HH:MM:SS.uuuuuu conn N " for now (UTC) and this thread's caller.
std::string line_start() {
  using namespace std::chrono;
  const auto since_midnight = duration_cast<microseconds>(system_clock::now().time_since_epoch()) %
                              duration_cast<microseconds>(days(1));
  const auto us = since_midnight.count();
  const trace_caller caller = this_thread_trace_caller;
  const std::string who = caller.id == 0 ? fmt::format("{} -", caller.label)
                                         : fmt::format("{} {}", caller.label, caller.id);
  return fmt::format("{:02}:{:02}:{:02}.{:06} {} ", us / 3'600'000'000, us / 60'000'000 % 60,
                     us / 1'000'000 % 60, us % 1'000'000, who);
}

}  // namespace

std::string describe_status(std::int32_t status) {
  const char *name = nullptr;
  switch (status) {
#define ZENTILE_TRACE_STATUS_(constant, code, message) \
  case code: name = "ZENTILE_" #constant; break;
    ZENTILE_STATUS_MAP(ZENTILE_TRACE_STATUS_)
#undef ZENTILE_TRACE_STATUS_
  }
  return fmt::format("{:#x} {}", static_cast<std::uint32_t>(status), name ? name : "(unknown)");
}

std::string describe_message(std::span<const std::uint8_t> verified) {
  const auto &message = *flatbuffers::GetSizePrefixedRoot<zentile::wire::Message>(verified.data());
  if (!walkable(message))
    return fmt::format("{{ body_type: {}, sequence: {} }}",
                       zentile::wire::EnumNameMessageBody(message.body_type()), message.sequence());
  trace_visitor visitor;
  flatbuffers::IterateFlatBuffer(verified.data() + sizeof(flatbuffers::uoffset_t),
                                 zentile::wire::MessageTypeTable(), &visitor);
  return std::move(visitor.s);
}

std::string trace_request(std::span<const std::uint8_t> request, bool verified) {
  if (!verified)
    return line_start() + fmt::format("request of {} bytes failed verification", request.size());
  return line_start() + "request " + describe_message(request);
}

std::string trace_reply(const exchange_result &result) {
  if (result.status != 0)
    return line_start() + "reply none, Exchange result " + describe_status(result.status);
  return line_start() + "reply " + describe_message(result.reply);
}

}  // namespace zentile::emulator
