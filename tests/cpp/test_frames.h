// Small frames built and read back cell by cell, for tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame.h"

namespace tulmo::testing {

using Cells = std::vector<CellValue>;
inline const CellValue kNull;

inline Column make_column(const std::string& name, DType dtype, const Cells& cells) {
  Column column(name, dtype);
  for (const CellValue& cell : cells) column.push_back(cell);
  return column;
}

inline Cells cells_of(const Column& column) {
  Cells cells;
  for (uint64_t r = 0; r < column.size(); ++r) cells.push_back(column.at(r));
  return cells;
}

inline CellValue text(const std::string& s) { return s; }

// Runs op and checks the message of the exception it throws.
template <typename Op>
void expect_message(Op op, const std::string& message) {
  try {
    op();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace tulmo::testing
