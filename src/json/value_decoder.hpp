#pragma once

// Reads records from a JSON value already parsed: IPC arguments, and values buffered while
// an untagged or tagged alternative is tried. There are no positions; a key cannot repeat.
// Object members are visited in ascending byte order of their keys (as parsed values hold
// them), so of several faults the one under the smallest key is reported.

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/decoder.hpp"

namespace quillop::json {

// Requires: `root` outlives the decoder.
class ValueDecoder final : public Decoder {
 public:
  // `order` as_given visits members in the order the object holds them (buffered text).
  explicit ValueDecoder(boost::json::value const& root, MemberOrder order = MemberOrder::sorted);

  Result<Next> peek() override;
  Result<std::string_view> read_string(std::string_view wanted) override;
  Result<bool> read_bool(std::string_view wanted) override;
  Result<Number> read_number(std::string_view wanted) override;
  Result<void> read_null() override;
  Result<void> read_value(boost::json::value& out) override;
  Result<void> skip() override;
  Result<std::size_t> read_enum(std::string_view const* spellings, std::size_t count,
                                std::string_view expected_list) override;
  Result<ContainerKind> begin_container(Accept accept, std::string_view wanted) override;
  Result<std::optional<std::string_view>> next_key() override;
  Result<bool> next_element() override;
  Result<void> end_container() override;
  Error fail_container(Error error) override;
  Error locate(Error error) override;

 private:
  struct Frame {
    ContainerKind kind;
    boost::json::value const* container;
    std::vector<std::size_t> order;  // objects: member indexes in visiting order
    std::size_t next = 0;
  };
  Result<void> need_value() const;

  MemberOrder const order_;
  boost::json::value const* next_ = nullptr;  // the value the next read takes
  std::vector<Frame> frames_;
};

}  // namespace quillop::json
