#include "ops/value_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ops/column_build.h"

namespace tulmo {

void CodeTable::resize(unsigned bits) {
  slots_.assign(std::size_t{1} << bits, Slot{0, kEmpty});
  mask_ = slots_.size() - 1;
  bits_ = bits;
  shift_ = 32 - bits;
}

void CodeTable::grow() {
  // Slots carry 32 hash bits, which address at most 2^32 slots.
  if (bits_ == 32) throw std::length_error("More than 2^31 distinct keys in one hash table");
  std::vector<Slot> old = std::move(slots_);
  resize(bits_ + 1);
  for (const Slot& slot : old) {
    if (slot.code == kEmpty) continue;
    std::size_t i = slot.tag >> shift_;
    while (slots_[i].code != kEmpty) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

namespace {

// Rows are hashed a block at a time before they are looked up, so each lookup can start loading
// the slot of a row a few places ahead while it works on its own.
// False, with codes left incomplete, once more than max_distinct distinct values were seen.
template <typename Storage>
bool encode_typed(const Storage& values, const std::vector<bool>& mask, uint64_t max_distinct, ValueCodes& codes,
                  InterruptCheck& check) {
  using T = cell_type<Storage>;
  constexpr std::size_t kBlock = 64, kLookahead = 8;
  CodeTable table;
  ValueStore<T> distinct;
  uint64_t hashes[kBlock];
  for (std::size_t start = 0; start < values.size(); start += kBlock) {
    const std::size_t count = std::min(kBlock, values.size() - start);
    check.at_row(start);
    const uint64_t nulls = mask_word(mask, start / kBlock);  // a block is one word of the mask
    auto is_null = [nulls](std::size_t i) { return ((nulls >> i) & 1) != 0; };
    for (std::size_t i = 0; i < count; ++i) hashes[i] = is_null(i) ? 0 : value_hash(values[start + i]);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t r = start + i;
      if (i + kLookahead < count) table.prefetch(hashes[i + kLookahead]);
      if (is_null(i)) {
        codes.code_of_row.push_back(ValueCodes::kNullCode);
        continue;
      }
      const T value = values[r];
      auto [index, added] =
          table.find_or_add(hashes[i], [&](uint32_t known) { return distinct.equals(known, value); });
      if (added) {
        if (codes.first_row.size() == max_distinct) return false;
        distinct.add(value);
        codes.first_row.push_back(r);
        codes.value_hash.push_back(hashes[i]);
      }
      codes.code_of_row.push_back(index + 1);
    }
  }
  return true;
}

}  // namespace

std::optional<ValueCodes> encode_values_within(const Column& column, uint64_t max_distinct, InterruptCheck& check) {
  ValueCodes codes;
  codes.code_of_row = reserved_vector<uint32_t>(column.size());
  const bool complete = visit_storage(column, [&](const auto& values) {
    if constexpr (is_null_storage<decltype(values)>) {
      codes.code_of_row.assign(column.size(), ValueCodes::kNullCode);
      return true;
    } else {
      return encode_typed(values, column.null_mask(), max_distinct, codes, check);
    }
  });
  if (!complete) return std::nullopt;
  return codes;
}

ValueCodes encode_values(const Column& column, InterruptCheck& check) {
  return *encode_values_within(column, std::numeric_limits<uint64_t>::max(), check);
}

ValueCodes encode_values(const Column& column) {
  InterruptCheck uninterrupted;
  return encode_values(column, uninterrupted);
}

}  // namespace tulmo
