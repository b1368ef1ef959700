#include "trace.h"

#include <flatbuffers/minireflect.h>
#include <fmt/format.h>

#include <vector>

#include "engine_generated.h"

namespace zentile::emulator {

namespace {

// The library's printer, told to skip what lies past the first elements of a vector
// and the first bytes of a string. It still walks every element, but prints few.
class abbreviating_visitor final : public flatbuffers::ToStringVisitor {
 public:
  abbreviating_visitor() : ToStringVisitor(" ", false, "", true) {}

  void StartSequence() override {
    if (!muted()) ToStringVisitor::StartSequence();
  }
  void EndSequence() override {
    if (!muted()) ToStringVisitor::EndSequence();
  }
  void Field(size_t field_idx, size_t set_idx, flatbuffers::ElementaryType type, bool is_vector,
             const flatbuffers::TypeTable *type_table, const char *name,
             const uint8_t *val) override {
    if (!muted())
      ToStringVisitor::Field(field_idx, set_idx, type, is_vector, type_table, name, val);
  }
  void UType(uint8_t x, const char *name) override {
    if (!muted()) ToStringVisitor::UType(x, name);
  }
  void Bool(bool x) override {
    if (!muted()) ToStringVisitor::Bool(x);
  }
  void Char(int8_t x, const char *name) override {
    if (!muted()) ToStringVisitor::Char(x, name);
  }
  void UChar(uint8_t x, const char *name) override {
    if (!muted()) ToStringVisitor::UChar(x, name);
  }
  void Short(int16_t x, const char *name) override {
    if (!muted()) ToStringVisitor::Short(x, name);
  }
  void UShort(uint16_t x, const char *name) override {
    if (!muted()) ToStringVisitor::UShort(x, name);
  }
  void Int(int32_t x, const char *name) override {
    if (!muted()) ToStringVisitor::Int(x, name);
  }
  void UInt(uint32_t x, const char *name) override {
    if (!muted()) ToStringVisitor::UInt(x, name);
  }
  void Long(int64_t x) override {
    if (!muted()) ToStringVisitor::Long(x);
  }
  void ULong(uint64_t x) override {
    if (!muted()) ToStringVisitor::ULong(x);
  }
  void Float(float x) override {
    if (!muted()) ToStringVisitor::Float(x);
  }
  void Double(double x) override {
    if (!muted()) ToStringVisitor::Double(x);
  }
  void Unknown(const uint8_t *p) override {
    if (!muted()) ToStringVisitor::Unknown(p);
  }
  void String(const flatbuffers::String *str) override {
    if (muted()) return;
    if (str->size() <= trace_string_bytes) return ToStringVisitor::String(str);
    flatbuffers::EscapeString(str->c_str(), trace_string_bytes, &s, true, false);
    s += fmt::format(" ({} bytes)", str->size());
  }
  void StartVector() override {
    if (!muted()) ToStringVisitor::StartVector();
    vectors_.push_back(0);
  }
  void Element(size_t i, flatbuffers::ElementaryType type, const flatbuffers::TypeTable *type_table,
               const uint8_t *val) override {
    vectors_.back() = i + 1;
    if (!muted()) ToStringVisitor::Element(i, type, type_table, val);
  }
  void EndVector() override {
    const std::size_t count = vectors_.back();
    vectors_.pop_back();
    if (muted()) return;
    if (count > trace_vector_elements) s += fmt::format(", ... ({} elements)", count);
    ToStringVisitor::EndVector();
  }

 private:
  // Inside an element past the shown ones of any enclosing vector.
  bool muted() const {
    for (const std::size_t count : vectors_)
      if (count > trace_vector_elements) return true;
    return false;
  }

  std::vector<std::size_t> vectors_;  // elements seen so far, per open vector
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

}  // namespace

std::string describe_message(std::span<const std::uint8_t> verified) {
  const auto &message = *flatbuffers::GetSizePrefixedRoot<zentile::wire::Message>(verified.data());
  if (!walkable(message))
    return fmt::format("{{ body_type: {}, sequence: {} }}",
                       zentile::wire::EnumNameMessageBody(message.body_type()), message.sequence());
  abbreviating_visitor visitor;
  flatbuffers::IterateFlatBuffer(verified.data() + sizeof(flatbuffers::uoffset_t),
                                 zentile::wire::MessageTypeTable(), &visitor);
  return std::move(visitor.s);
}

std::string trace_request(std::span<const std::uint8_t> request, bool verified) {
  if (!verified) return fmt::format("request of {} bytes failed verification", request.size());
  return "request " + describe_message(request);
}

std::string trace_reply(const exchange_result &result) {
  if (result.status != 0) return fmt::format("reply none, Exchange result {:#x}", result.status);
  return "reply " + describe_message(result.reply);
}

}  // namespace zentile::emulator
