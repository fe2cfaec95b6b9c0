/*
 * Exercises two ways of turning STRING columns into INT64 columns. One-hot encoding adds a 0/1
 * column for each distinct text, and ordinal encoding adds one column of codes taken from a given
 * mapping. Both keep the source columns and append the new ones after them, so generated names can
 * clash with existing ones or with each other. The error tests use inputs with two problems at
 * once to fix which one is reported.
 */
#include "ops/encoders.h"

#include <gtest/gtest.h>

#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

// Builds cells without nulls; expected columns that contain a null are spelled out as Cells.
Cells ints(std::initializer_list<int64_t> values) { return Cells(values.begin(), values.end()); }

// Both encoders report a name clash with this same text, which begins with encode_categorical
// whichever of them was called.
std::string conflict(const std::string& name) {
  return "encode_categorical: generated column name '" + name + "' conflicts with an existing or generated column.";
}

// A null row gets 0 in each indicator: row 2 is 0 in both color_blue and color_red. The new
// columns are ordered by value, so blue comes first although red is seen first.
TEST(OpsEncoders, OneHotIndicatorsInByteOrder) {
  const Frame frame({make_column("color", DType::STRING, {text("red"), text("blue"), kNull, text("red")}),
                     make_column("n", DType::INT64, ints({1, 2, 3, 4}))});
  const Frame result = encode_one_hot_native(frame, {"color"});
  EXPECT_EQ(result.column_names(), (std::vector<std::string>{"color", "n", "color_blue", "color_red"}));
  EXPECT_EQ(result.column("color_blue").dtype(), DType::INT64);
  EXPECT_EQ(cells_of(result.column("color_blue")), ints({0, 1, 0, 0}));
  EXPECT_EQ(cells_of(result.column("color_red")), ints({1, 0, 0, 1}));
  EXPECT_EQ(cells_of(result.column("color")), cells_of(frame.column("color")));
  EXPECT_EQ(frame.num_cols(), 2u);

  // Bytes must compare as unsigned: capitals sort before small letters, and the text starting with
  // byte C3 comes last, where signed bytes would put it first. The repeated "a" gives one column,
  // and the empty text gives the name "k_".
  const Cells keys = {text("B"), text("a"), text("A"), text(""), text("\xC3\xA9"), text("ab"), text("a")};
  const Frame mixed({make_column("k", DType::STRING, keys)});
  EXPECT_EQ(encode_one_hot_native(mixed, {"k"}).column_names(),
            (std::vector<std::string>{"k", "k_", "k_A", "k_B", "k_a", "k_ab", "k_\xC3\xA9"}));
}

TEST(OpsEncoders, OneHotSeveralColumnsAndEdges) {
  const Frame frame({make_column("a", DType::STRING, {text("x"), text("y")}),
                     make_column("b", DType::STRING, {text("y"), text("y")}),
                     make_column("z", DType::STRING, {kNull, kNull})});
  // Generated columns follow the order of the request (b, z, a), not of the frame. Column z holds
  // only nulls, so it has no distinct text and adds nothing.
  const Frame result = encode_one_hot_native(frame, {"b", "z", "a"});
  EXPECT_EQ(result.column_names(), (std::vector<std::string>{"a", "b", "z", "b_y", "a_x", "a_y"}));
  EXPECT_EQ(cells_of(result.column("b_y")), ints({1, 1}));
  EXPECT_EQ(encode_one_hot_native(frame, {}).column_names(), frame.column_names());
  EXPECT_EQ(encode_one_hot_native(frame, {"z", "z"}).num_cols(), 3u);  // all null: nothing generated, no clash
}

TEST(OpsEncoders, OneHotErrorsInPassOrder) {
  const Frame frame({make_column("a", DType::STRING, {text("x"), text("b_c")}),
                     make_column("a_x", DType::INT64, ints({1, 2})),
                     make_column("a_b", DType::STRING, {text("c"), kNull})});
  const std::string not_string =
      "encode_one_hot_native: column 'a_x' is not STRING dtype. One-Hot encoding only supports STRING columns.";
  // With two bad names in one request, the one listed first is reported, whether it is missing or
  // of the wrong type.
  expect_message([&] { encode_one_hot_native(frame, {"missing", "a_x"}); }, "Column not found: missing");
  expect_message([&] { encode_one_hot_native(frame, {"a_x", "missing"}); }, not_string);
  // Type problems of later names come before clashes of earlier ones.
  expect_message([&] { encode_one_hot_native(frame, {"a", "a_x"}); }, not_string);
  expect_message([&] { encode_one_hot_native(frame, {"a"}); }, conflict("a_x"));
  // Different sources can produce the same name: a with value "b_c" and a_b with value "c" both
  // give a_b_c. Naming one column twice has the same effect.
  const Frame coincide(
      {make_column("a", DType::STRING, {text("b_c")}), make_column("a_b", DType::STRING, {text("c")})});
  expect_message([&] { encode_one_hot_native(coincide, {"a", "a_b"}); }, conflict("a_b_c"));
  expect_message([&] { encode_one_hot_native(coincide, {"a_b", "a_b"}); }, conflict("a_b_c"));
}

// Codes are copied from the mapping as given, so they may be negative or have gaps. An entry no
// cell uses (L) and a mapping for a column not requested are ignored. A null stays null here,
// whereas one-hot encoding writes 0.
TEST(OpsEncoders, Ordinal) {
  const Frame frame({make_column("size", DType::STRING, {text("S"), text("M"), kNull, text("S")})});
  const OrdinalMappings mappings = {{"size", {{"S", 0}, {"M", -7}, {"L", 5}}}, {"other", {{"x", 1}}}};
  const Frame result = encode_ordinal_native(frame, {"size"}, mappings);
  EXPECT_EQ(result.column_names(), (std::vector<std::string>{"size", "size_ordinal"}));
  EXPECT_EQ(result.column("size_ordinal").dtype(), DType::INT64);
  EXPECT_EQ(cells_of(result.column("size_ordinal")), (Cells{int64_t{0}, int64_t{-7}, kNull, int64_t{0}}));
  EXPECT_EQ(encode_ordinal_native(frame, {}, {}).column_names(), frame.column_names());
}

TEST(OpsEncoders, OrdinalErrors) {
  const Frame frame({make_column("size", DType::STRING, {text("S"), text("L"), text("s")}),
                     make_column("empty", DType::STRING, {kNull, kNull, kNull}),
                     make_column("n", DType::INT64, ints({1, 2, 3}))});
  const OrdinalMappings mappings = {{"size", {{"S", 0}, {"s", 1}}}};
  // The mapping has "s" and "S" but no "L"; lookup is case-sensitive and a missing entry is an
  // error, not a null.
  expect_message([&] { encode_ordinal_native(frame, {"size"}, mappings); },
                 "encode_ordinal_native: value 'L' in column 'size' has no mapping entry.");
  // A mapping is required even though this column has only nulls and would never look one up.
  expect_message([&] { encode_ordinal_native(frame, {"empty"}, mappings); },
                 "encode_ordinal_native: no ordinal mapping provided for column 'empty'.");
  // Column n has no mapping either, so this also shows that the dtype is checked first.
  expect_message([&] { encode_ordinal_native(frame, {"n"}, mappings); },
                 "encode_ordinal_native: column 'n' is not STRING dtype. "
                 "Ordinal encoding only supports STRING columns.");
  // The value 'L' still has no entry here, yet the clash is what gets reported, so names are
  // settled before cells are encoded.
  expect_message([&] { encode_ordinal_native(frame, {"size", "size"}, mappings); }, conflict("size_ordinal"));
  const Frame taken(
      {make_column("size", DType::STRING, {text("S")}), make_column("size_ordinal", DType::INT64, ints({0}))});
  // The empty mappings would be an error too; the name clash comes before it.
  expect_message([&] { encode_ordinal_native(taken, {"size"}, {}); }, conflict("size_ordinal"));
  expect_message([&] { encode_ordinal_native(taken, {"nope"}, {}); }, "Column not found: nope");
}

}  // namespace
}  // namespace tulmo
