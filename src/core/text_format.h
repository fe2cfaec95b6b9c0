// Locale-independent number formatting shared by columns, the writer and the transforms.
#pragma once

#include <cstdint>
#include <string>

namespace tulmo {

// Fixed notation with six digits after the point, as "%.6f" prints in the classic locale
// (NaN keeps the sign that printf shows: "nan" or "-nan").
std::string format_fixed6(double x);
// The general format at precision 17, as "%.17g" prints in the classic locale.
std::string format_general17(double x);
// Appends the general-17 text to out without allocating a temporary.
void append_general17(std::string& out, double x);
void append_int64(std::string& out, int64_t v);

}  // namespace tulmo
