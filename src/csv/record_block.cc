#include "csv/record_block.h"

#include <cstdint>
#include <cstring>

namespace tulmo {

namespace {

bool views_into(std::string_view field, std::string_view text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(field.data());
  return at >= begin && at + field.size() <= begin + text.size();
}

}  // namespace

bool RecordBlock::add(std::string_view record, const std::vector<std::string_view>& fields,
                      std::string_view unescaped) {
  // The splitter leaves every field of a record in the record or every one in its unquoted text.
  const bool unquoted = !unescaped.empty() && !fields.empty() && views_into(fields.front(), unescaped);
  const std::string_view source = unquoted ? unescaped : record;
  if (used_ + source.size() > bytes_.size()) {
    if (rows_ > 0) return false;
    bytes_.resize(source.size());
  }
  char* copy = bytes_.data() + used_;
  if (!source.empty()) std::memcpy(copy, source.data(), source.size());
  used_ += source.size();
  const std::size_t first = cells_.size();
  cells_.resize(first + fields.size());
  std::string_view* cell = cells_.data() + first;
  for (const std::string_view field : fields) {
    *cell++ = views_into(field, source) ? std::string_view(copy + (field.data() - source.data()), field.size()) : field;
  }
  ++rows_;
  return true;
}

void RecordBlock::clear() {
  rows_ = 0;
  used_ = 0;
  cells_.clear();
}

}  // namespace tulmo
