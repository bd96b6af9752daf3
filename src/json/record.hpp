#pragma once

// Declarative descriptions of records, enums and untagged unions: a type is described once
// and gets both its reader and its writer.
//
//   struct Thought { std::string id; std::optional<std::string> note; std::vector<std::string> tags;
//                    bool pinned = false; Kind kind = Kind::plain; };
//
//   json::Record<Thought> const& json_record(std::type_identity<Thought>) {
//     static auto const record = json::Record<Thought>("Thought")
//         .required("id", &Thought::id)
//         .optional("note", &Thought::note)                         // absent/null: not given; never written as null
//         .defaulted("tags", &Thought::tags, json::Skip::when_empty)
//         .defaulted("pinned", &Thought::pinned, json::Skip::when_false)
//         .required("kind", &Thought::kind);                        // an enum with json_enum()
//     return record;
//   }
//
// The hook functions are found by argument-dependent lookup, so declare them in the type's
// namespace: `json_record` for records, `json_enum` for enums, `json_untagged` for untagged
// unions. Each returns a reference to one description that lives for the program.
//
// Reading a record, from text or from a parsed value:
// - an object: keys compared exactly; an unknown key is skipped (or refused with "unknown
//   field" when the record says so); a known key given twice fails at once with "duplicate
//   field"; after the object the required keys are looked for in declared order ("missing
//   field");
// - an array of the values in declared order; it may stop before an optional or defaulted
//   field, not before a required one ("invalid length {position}, expected struct {Name}
//   with {count} elements"); an array with more elements fails;
// - anything else: "invalid type: {found}, expected struct {Name}".
// A record that says `objects_only()` takes the object form alone: an array is "invalid
// type: sequence, expected struct {Name}" too (records read from outside programs, whose
// positional form nobody writes and which would hide a misplaced value).
// The record is built whole or not at all: readers return a fresh value.
//
// A defaulted field may take its default from a function, called when the read ends without
// it (a time of reading, say), rather than from the member's initial value.
//
// Writing: members in declared order, with each field's skip rule.
//
// A record has at most `RecordCore::max_fields` fields. A description with more is a fault
// of the program: it still writes every field, but every read of it fails with "struct
// {Name} describes {count} fields, more than the {max_fields} a record may have".

#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json/codec.hpp"

namespace quillop::json {

enum class Presence {
  required,   // must be given; null is read by the field's codec (a wrong type for most)
  optional,   // std::optional member: absent or null is "not given"; the array form may stop before it
  nullable,   // std::optional member: absent or null is "not given", but its array position is required
  defaulted,  // absent keeps the default member value; null is read by the codec (refused for most)
};

enum class Skip {
  never,       // always written (an absent optional as null)
  when_absent, // an absent optional is left out (the default for optionals)
  when_false,  // a boolean is written only when true
  when_empty,  // a container (text, vector, map) is written only when not empty
  always,      // never written: read only (a credential kept from old records, say)
};

enum class UnknownKeys { skip, refuse };

enum class RecordForms { object_or_array, object_only };

// The members of an object already read, in the order given; a key may occur twice (as read
// from text), which the record readers refuse for the keys they list.
using BufferedMembers = std::vector<std::pair<std::string, boost::json::value>>;

// The typeless part of a record description; record.cpp reads and writes with it.
class RecordCore {
 public:
  class Field {
   public:
    virtual ~Field() = default;
    virtual Result<void> read(Decoder& in, void* object) const = 0;
    virtual void write(Encoder& out, void const* object) const = 0;
    virtual bool written(void const* object) const = 0;
    // Gives the member its default when a read ends without it.
    virtual void fill_default(void* /*object*/) const {}
  };
  struct Entry {
    std::string key;
    Presence presence;
    std::shared_ptr<Field const> field;
  };

  static constexpr std::size_t max_fields = 256;

  RecordCore(std::string_view type_name, UnknownKeys unknown_keys);

  std::string const& type_name() const { return type_name_; }
  // "struct {Name}": the record read whole.
  std::string const& wanted() const { return wanted_; }
  std::vector<Entry> const& entries() const { return entries_; }

  Result<void> read(Decoder& in, void* object) const;
  // Reads the record from members buffered earlier (the rest of an internally tagged object)
  // with the rules of the object form, in the members' order. Failures carry the message
  // and the path within the member that failed, no position.
  Result<void> read_members(BufferedMembers const& members, void* object) const;
  void write(Encoder& out, void const* object) const;

 protected:
  void add(std::string_view key, Presence presence, std::shared_ptr<Field const> field);
  void set_unknown_keys(UnknownKeys unknown_keys) { unknown_keys_ = unknown_keys; }
  void set_forms(RecordForms forms) { forms_ = forms; }
  void set_wanted(std::string wanted) { wanted_ = std::move(wanted); }

 private:
  Result<void> read_object(Decoder& in, void* object) const;
  Result<void> read_array(Decoder& in, void* object) const;
  Result<void> check_width() const;
  // After the last member of the object form: the first required key not seen fails, the
  // others not seen take their defaults.
  Result<void> finish_object(std::bitset<max_fields> const& seen, void* object) const;
  std::optional<std::size_t> find(std::string_view key) const;

  std::string type_name_;
  std::string wanted_;
  std::string array_wanted_;  // "struct {Name} with {count} elements"
  std::string expected_keys_; // for "unknown field"
  UnknownKeys unknown_keys_;
  RecordForms forms_ = RecordForms::object_or_array;
  std::vector<Entry> entries_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
bool is_empty_value(M const& value) {
  if constexpr (requires { value.empty(); })
    return value.empty();
  else
    return false;
}

template <class T, class M>
class MemberField final : public RecordCore::Field {
 public:
  MemberField(M T::*member, Skip skip, M (*make_default)() = nullptr)
      : member_(member), skip_(skip), make_default_(make_default) {}

  Result<void> read(Decoder& in, void* object) const override {
    return Codec<M>::read(in, static_cast<T*>(object)->*member_);
  }
  void write(Encoder& out, void const* object) const override {
    Codec<M>::write(out, static_cast<T const*>(object)->*member_);
  }
  bool written(void const* object) const override {
    M const& value = static_cast<T const*>(object)->*member_;
    switch (skip_) {
      case Skip::never: return true;
      case Skip::when_absent:
        if constexpr (IsOptional<M>::value) return value.has_value();
        return true;
      case Skip::when_false:
        if constexpr (std::is_same_v<M, bool>) return value;
        return true;
      case Skip::when_empty: return !is_empty_value(value);
      case Skip::always: return false;
    }
    return true;
  }
  void fill_default(void* object) const override {
    if (make_default_) static_cast<T*>(object)->*member_ = make_default_();
  }

 private:
  M T::*member_;
  Skip skip_;
  M (*make_default_)();
};

}  // namespace detail

template <class T>
class Record : public RecordCore {
 public:
  // `type_name` appears in "struct {Name}" and in the array-form length message.
  explicit Record(std::string_view type_name, UnknownKeys unknown_keys = UnknownKeys::skip)
      : RecordCore(type_name, unknown_keys) {}

  template <class M>
  Record& required(std::string_view key, M T::*member, Skip skip = Skip::never) {
    return field(key, member, Presence::required, skip);
  }
  // Requires: M is a std::optional.
  template <class M>
  Record& optional(std::string_view key, M T::*member, Skip skip = Skip::when_absent) {
    static_assert(detail::IsOptional<M>::value, "optional fields are std::optional members");
    return field(key, member, Presence::optional, skip);
  }
  template <class M>
  Record& nullable(std::string_view key, M T::*member, Skip skip = Skip::when_absent) {
    static_assert(detail::IsOptional<M>::value, "nullable fields are std::optional members");
    return field(key, member, Presence::nullable, skip);
  }
  template <class M>
  Record& defaulted(std::string_view key, M T::*member, Skip skip = Skip::never) {
    return field(key, member, Presence::defaulted, skip);
  }
  // As `defaulted`, the default being `make_default()` at the end of each read without the key.
  template <class M>
  Record& defaulted_from(std::string_view key, M T::*member, M (*make_default)(), Skip skip = Skip::never) {
    add(key, Presence::defaulted, std::make_shared<detail::MemberField<T, M> const>(member, skip, make_default));
    return *this;
  }
  Record& refuse_unknown_keys() {
    set_unknown_keys(UnknownKeys::refuse);
    return *this;
  }
  // Refuses the array form.
  Record& objects_only() {
    set_forms(RecordForms::object_only);
    return *this;
  }
  // Replaces "struct {Name}" where the record's own wording differs.
  Record& wanted_as(std::string wanted) {
    set_wanted(std::move(wanted));
    return *this;
  }

 private:
  template <class M>
  Record& field(std::string_view key, M T::*member, Presence presence, Skip skip) {
    add(key, presence, std::make_shared<detail::MemberField<T, M> const>(member, skip));
    return *this;
  }
};

// An enum's spellings in declared order. Reading: the spelling as a string, or the object
// form {"spelling": null}; anything else fails (text: "expected value"; parsed value:
// "invalid type: {found}, expected string or map"); an unknown spelling fails with
// "unknown variant `{text}`, expected {list}".
class EnumCore {
 public:
  EnumCore(std::string_view type_name, std::vector<std::string_view> spellings);
  std::string const& type_name() const { return type_name_; }
  std::vector<std::string_view> const& spellings() const { return spellings_; }
  std::string const& expected_list() const { return expected_list_; }
  Result<std::size_t> read_index(Decoder& in) const;

 private:
  std::string type_name_;
  std::vector<std::string_view> spellings_;
  std::string expected_list_;
};

// Requires: the spellings are string literals (they are kept as views).
template <class T>
class Enum : public EnumCore {
 public:
  Enum(std::string_view type_name, std::initializer_list<std::pair<T, std::string_view>> members)
      : EnumCore(type_name, spellings_of(members)) {
    for (auto const& member : members) values_.push_back(member.first);
  }
  std::string_view spelling(T value) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value) return spellings()[i];
    return {};
  }
  std::optional<T> find(std::string_view spelling) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (spellings()[i] == spelling) return values_[i];
    return std::nullopt;
  }
  Result<void> read(Decoder& in, T& out) const {
    auto index = read_index(in);
    if (!index) return std::unexpected(std::move(index).error());
    out = values_[*index];
    return {};
  }

 private:
  static std::vector<std::string_view> spellings_of(std::initializer_list<std::pair<T, std::string_view>> members) {
    std::vector<std::string_view> out;
    for (auto const& member : members) out.push_back(member.second);
    return out;
  }
  std::vector<T> values_;
};

// A value that may take one of several shapes, tried in order against the value read
// whole; when none fits: "data did not match any variant of untagged enum {Name}". The
// failures of the alternatives are dropped. `write` writes whichever shape the value has.
template <class T>
class Untagged {
 public:
  using Alternative = Result<void> (*)(Decoder& in, T& out);
  using Writer = void (*)(Encoder& out, T const& value);

  Untagged(std::string_view type_name, std::vector<Alternative> alternatives, Writer writer)
      : type_name_(type_name), alternatives_(std::move(alternatives)), writer_(writer) {}

  Result<void> read(Decoder& in, T& out) const;
  void write(Encoder& out, T const& value) const { writer_(out, value); }

 private:
  std::string type_name_;
  std::vector<Alternative> alternatives_;
  Writer writer_;
};

// Reads the next value whole and tries each alternative on it with a fresh decoder; returns
// the index of the first that succeeded or an untagged mismatch error.
Result<std::size_t> read_untagged(Decoder& in, std::string_view type_name,
                                  std::size_t alternative_count,
                                  Result<void> (*try_one)(Decoder& in, std::size_t index, void* context),
                                  void* context);

template <class T>
Result<void> Untagged<T>::read(Decoder& in, T& out) const {
  struct Context {
    Untagged const* self;
    T* result;
  } context{this, &out};
  auto found = read_untagged(
      in, type_name_, alternatives_.size(),
      [](Decoder& sub, std::size_t index, void* raw) -> Result<void> {
        auto& ctx = *static_cast<Context*>(raw);
        T candidate{};
        auto result = ctx.self->alternatives_[index](sub, candidate);
        if (!result) return result;
        *ctx.result = std::move(candidate);
        return {};
      },
      &context);
  if (!found) return std::unexpected(std::move(found).error());
  return {};
}

// Codecs from the descriptions.
template <class T>
concept DescribedRecord = requires { { json_record(std::type_identity<T>{}) } -> std::same_as<Record<T> const&>; };
template <class T>
concept DescribedEnum = requires { { json_enum(std::type_identity<T>{}) } -> std::same_as<Enum<T> const&>; };
template <class T>
concept DescribedUntagged = requires { { json_untagged(std::type_identity<T>{}) } -> std::same_as<Untagged<T> const&>; };

template <DescribedRecord T>
struct Codec<T> {
  static Result<void> read(Decoder& in, T& out) { return json_record(std::type_identity<T>{}).read(in, &out); }
  static void write(Encoder& out, T const& value) { json_record(std::type_identity<T>{}).write(out, &value); }
};

template <DescribedEnum T>
struct Codec<T> {
  static Result<void> read(Decoder& in, T& out) { return json_enum(std::type_identity<T>{}).read(in, out); }
  static void write(Encoder& out, T value) { out.string(json_enum(std::type_identity<T>{}).spelling(value)); }
};

template <DescribedUntagged T>
struct Codec<T> {
  static Result<void> read(Decoder& in, T& out) { return json_untagged(std::type_identity<T>{}).read(in, out); }
  static void write(Encoder& out, T const& value) { json_untagged(std::type_identity<T>{}).write(out, value); }
};

}  // namespace quillop::json
