/*
 * Pins the exact hashes of single values and the row codes that encode_values derives from a
 * column. The tests build small columns, encode them and compare the codes with literal lists, so
 * a change in hashing or in numbering shows up directly. Codes start at 1 in order of first
 * appearance and 0 is kept for null, which is why first_row and value_hash are indexed by code
 * minus one.
 */
#include "ops/value_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tulmo {
namespace {

Column make_column(DType dtype, const std::vector<CellValue>& cells) {
  Column column("c", dtype);
  for (const CellValue& cell : cells) column.push_back(cell);
  return column;
}

// Copies the bits unchanged, because arithmetic gives no control over a NaN's payload.
double with_payload(uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

TEST(OpsValueCodes, HashTermsFollowEquality) {
  const double quiet = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(value_hash(quiet), 0xFFFFFFFFDEADBEEFull);
  EXPECT_EQ(value_hash(-quiet), 0xFFFFFFFFDEADBEEFull);
  EXPECT_EQ(value_hash(with_payload(0x7FF0000000000001ull)), 0xFFFFFFFFDEADBEEFull);  // signalling NaN
  EXPECT_EQ(value_hash(0.0), 0u);
  EXPECT_EQ(value_hash(-0.0), 0u);
  // An ordinary double hashes to its own bit pattern; zeros and NaNs are folded first, since their
  // equal values come in several patterns.
  EXPECT_EQ(value_hash(1.0), 0x3FF0000000000000ull);
  EXPECT_EQ(value_hash(int64_t{-1}), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(value_hash(true), 1u);
  EXPECT_EQ(value_hash(false), 0u);
}

// Every byte of a text must reach its hash, whatever the length: the short tails are read with
// overlapping loads, where an off-by-one would drop a byte.
TEST(OpsValueCodes, TextHashSeesEveryByte) {
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base(length, 'a');
    std::set<uint64_t> seen = {value_hash(base)};
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = base;
      changed[i] = 'b';
      EXPECT_TRUE(seen.insert(value_hash(changed)).second) << "length " << length << " byte " << i;
    }
    // A trailing NUL must change the hash too, so the length has to count: a tail merely padded
    // with zeros would collide here.
    EXPECT_TRUE(seen.insert(value_hash(base + std::string(1, '\0'))).second) << "length " << length;
  }
  EXPECT_EQ(value_hash(std::string("same text")), value_hash(std::string("same text")));
}

TEST(OpsValueCodes, CodesByFirstAppearanceWithNullAsZero) {
  const std::vector<CellValue> cells = {std::string("b"), CellValue(), std::string("a"), std::string("b"),
                                        std::string(""), CellValue(), std::string("a")};
  const ValueCodes codes = encode_values(make_column(DType::STRING, cells));
  // "b" takes 1, "a" takes 2 and the empty text takes 3, because empty is a value and not null.
  EXPECT_EQ(codes.code_of_row, (std::vector<uint32_t>{1, 0, 2, 1, 3, 0, 2}));
  EXPECT_EQ(codes.first_row, (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(codes.value_hash[1], value_hash(std::string("a")));
}

TEST(OpsValueCodes, DoubleCodesMergeNanAndSignedZeros) {
  const double nan = std::nan("");
  const std::vector<CellValue> cells = {0.0, nan, -0.0, with_payload(0xFFF8000000000123ull), 1.0, CellValue(), 1.0};
  const ValueCodes codes = encode_values(make_column(DType::FLOAT64, cells));
  EXPECT_EQ(codes.code_of_row, (std::vector<uint32_t>{1, 2, 1, 2, 3, 0, 3}));
}

TEST(OpsValueCodes, NullTypeAndBoolColumns) {
  const ValueCodes nulls = encode_values(make_column(DType::NULL_TYPE, {CellValue(), CellValue()}));
  EXPECT_EQ(nulls.code_of_row, (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(nulls.first_row.empty());
  // false comes first and gets code 1, although its hash is 0; code 0 still means null.
  const ValueCodes bools = encode_values(make_column(DType::BOOL, {false, true, CellValue(), true, false}));
  EXPECT_EQ(bools.code_of_row, (std::vector<uint32_t>{1, 2, 0, 2, 1}));
}

// Many distinct values grow the table several times; every value keeps its code.
TEST(OpsValueCodes, TableGrowthKeepsCodes) {
  Column column("c", DType::INT64);
  const int64_t distinct = 5000;
  for (int64_t round = 0; round < 2; ++round) {
    // Multiples of 1024 share ten zero low bits, so slots picked from the raw low bits would pile
    // up. The second round must find the existing codes: row 5000 + v repeats code v + 1.
    for (int64_t v = 0; v < distinct; ++v) column.push_back(v * 1024);  // low bits all equal
  }
  const ValueCodes codes = encode_values(column);
  ASSERT_EQ(codes.first_row.size(), static_cast<std::size_t>(distinct));
  for (int64_t v = 0; v < distinct; ++v) {
    EXPECT_EQ(codes.code_of_row[v], v + 1);
    EXPECT_EQ(codes.code_of_row[distinct + v], v + 1);
  }
}

}  // namespace
}  // namespace tulmo
