// The cleaning transforms and encoders as module functions. Arguments are converted with the
// interpreter lock held; all but fill_nulls and rename_columns then run without it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>

#include "ops/cast.h"
#include "ops/encoders.h"
#include "ops/fill.h"
#include "ops/numeric.h"
#include "ops/row_filters.h"
#include "ops/text_clean.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace tulmo::python {

namespace {

using Subset = std::optional<std::vector<std::string>>;
using NameMapping = std::unordered_map<std::string, std::string>;

// Wraps a transform so it runs without the interpreter lock on a snapshot of its frame, stopping
// at Ctrl-C. The snapshot is taken with the lock held and costs O(columns), since columns share
// their payloads; another Python thread that changes the caller's frame meanwhile cannot reach it.
// Args are the transform's parameters between the frame and its poll.
template <typename... Args>
struct Transform {
  using type = Frame (*)(const Frame&, Args..., const InterruptPoll&);
};
// Args must be spelled out at each use, since they cannot be deduced through Transform.
// on_snapshot<const Subset&>(&drop_nulls) gives a callable of (frame, subset), from which pybind11
// builds the Python signature; the poll parameter is filled in here and stays out of it.
template <typename... Args>
auto on_snapshot(typename Transform<Args...>::type op) {
  return [op](const Frame& frame, Args... args) {
    // Only the frame needs a copy: it refers to the caller's own object, while the other arguments
    // were converted to C++ values for this call. The snapshot is declared before release, so it
    // is destroyed after the lock is back.
    const Frame snapshot = frame;
    py::gil_scoped_release release;
    return op(snapshot, args..., check_signals);
  };
}

Frame fill_nulls_binding(const Frame& frame, const py::object& value, const Subset& subset) {
  // Works on the caller's frame itself, without a snapshot, because this binding does not release
  // the lock; value is a Python object and its conversion needs the lock anyway.
  return fill_nulls(frame, python_to_fill_cell(value), subset, check_signals);
}

// Matches the exact lower-case words, so 'Raise' is refused. pybind11 turns std::invalid_argument
// into ValueError.
CastErrors parse_cast_errors(const std::string& errors) {
  if (errors == "raise") return CastErrors::RAISE;
  if (errors == "coerce") return CastErrors::COERCE;
  if (errors == "report") return CastErrors::REPORT;
  throw std::invalid_argument("errors must be 'raise', 'coerce', or 'report', got: '" + errors + "'");
}

// One dict per failure, in the order the cast reported them; without failures the list is empty,
// not None.
py::list failures_to_python(const std::vector<CastFailure>& failures) {
  py::list result;
  for (const CastFailure& failure : failures) {
    py::dict entry;
    entry["column"] = py::str(failure.column);
    entry["row"] = py::int_(failure.row);
    entry["value"] = py::str(failure.value);
    entry["target_dtype"] = py::str(failure.target_dtype);
    result.append(std::move(entry));
  }
  return result;
}

py::tuple cast_types_binding(const Frame& frame, const NameMapping& mapping, const std::string& errors) {
  // Checked first, so a wrong word fails before the frame is copied or any column cast.
  const CastErrors mode = parse_cast_errors(errors);
  // Declared outside the block to outlive the snapshot and the release scope; converting it to
  // Python has to wait until the lock is back.
  std::pair<Frame, std::vector<CastFailure>> result;
  {
    const Frame snapshot = frame;
    py::gil_scoped_release release;
    result = cast_types(snapshot, mapping, mode, check_signals);
  }
  py::list failures = failures_to_python(result.second);
  return py::make_tuple(py::cast(std::move(result.first)), std::move(failures));
}

// The hashes as a new uint64 array, computed without the interpreter lock.
py::array key_hashes_binding(const Frame& frame, const Subset& subset) {
  // Collected in a plain vector because making a numpy array needs the lock; the price is one copy
  // at the end.
  std::vector<uint64_t> hashes;
  {
    const Frame snapshot = frame;
    py::gil_scoped_release release;
    hashes = key_hashes(snapshot, subset, check_signals);
  }
  py::array_t<uint64_t> array(static_cast<py::ssize_t>(hashes.size()));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  // Three hashes copy 24 bytes.
  if (!hashes.empty()) std::memcpy(array.mutable_data(), hashes.data(), hashes.size() * sizeof(uint64_t));
  // The return type is the base py::array, so the move hands the reference over instead of taking
  // a second one.
  return std::move(array);
}

}  // namespace

void register_transforms(py::module_& m) {
  const py::arg frame("frame");
  // For this and the later subset arguments that default to None, None arrives as an empty
  // optional, not as an empty list; the two are different values to the transform.
  m.def("drop_nulls", on_snapshot<const Subset&>(&drop_nulls), frame, py::arg("subset") = py::none(),
        "A new frame without the rows that hold a null (in subset, or in any column).");
  m.def("fill_nulls", &fill_nulls_binding, frame, py::arg("value"), py::arg("subset") = py::none(),
        "A new frame with nulls (in subset, or everywhere) set to value: str, bool, int or float;\n"
        "values of other kinds fill nothing. ValueError where the value does not suit a column.");
  m.def("drop_duplicates", on_snapshot<const Subset&, const std::string&>(&drop_duplicates), frame, py::arg("subset") = py::none(),
        py::arg("keep") = "first",
        "A new frame without repeated rows (compared on subset); keep is 'first', 'last' or 'none'.");
  m.def("key_hashes", &key_hashes_binding, frame, py::arg("subset") = py::none(),
        "A uint64 array: the hash by which drop_duplicates groups each row's cells (in subset). Equal\n"
        "keys get equal hashes, the same in every process.");
  m.def("strip_whitespace", on_snapshot<const Subset&>(&strip_whitespace), frame, py::arg("subset") = py::none(),
        "A new frame with ASCII whitespace trimmed from both ends of the texts (in subset).");
  m.def("normalize_case", on_snapshot<const Subset&, const std::string&>(&normalize_case), frame, py::arg("subset") = py::none(),
        py::arg("case_type") = "lower",
        "A new frame with the texts (in subset) in case_type: 'lower', 'upper' or 'title' (ASCII only).");
  // Bound directly, as it takes no poll; it therefore runs with the lock held.
  m.def("rename_columns", &rename_columns, frame, py::arg("mapping"),
        "A new frame with the columns renamed by mapping (old name to new name).");
  m.def("cast_types", &cast_types_binding, frame, py::arg("mapping"), py::arg("errors") = "raise",
        "(new frame, failures) with columns cast to the type names of mapping; errors: 'raise',\n"
        "'coerce' (failures become null) or 'report' (as coerce, listing each failure).");
  // Either bound can be None, which arrives as an empty optional and differs from a limit of 0.
  m.def("clip_numeric", on_snapshot<std::optional<double>, std::optional<double>, const Subset&>(&clip_numeric), frame, py::arg("lower") = py::none(),
        py::arg("upper") = py::none(), py::arg("subset") = py::none(),
        "A new frame with numeric values (in subset) limited to [lower, upper].");
  m.def("combine_columns", on_snapshot<const std::vector<std::string>&, const std::string&, const std::string&>(&combine_columns), frame, py::arg("subset"), py::arg("separator"),
        py::arg("output_column"),
        "A new frame with output_column appended: the texts of subset joined by separator.");
  m.def("safe_divide_columns", on_snapshot<const std::string&, const std::string&, const std::string&, double>(&safe_divide_columns), frame, py::arg("numerator"),
        py::arg("denominator"), py::arg("output_column"), py::arg("fill_value") = 0.0,
        "A new frame with output_column = numerator / denominator, fill_value where that is undefined.");
  m.def("encode_one_hot_native", on_snapshot<const std::vector<std::string>&>(&encode_one_hot_native), frame, py::arg("column_names"),
        "A new frame with, for each named STRING column and each of its values (in byte order), an\n"
        "INT64 column '<name>_<value>' holding 1 where the row has that value, else 0; the named\n"
        "columns stay and the new ones follow all columns.");
  // The mappings are converted from Python into C++ values before the lock is released, so
  // changing the dict from another thread does not affect an encoding under way.
  m.def("encode_ordinal_native", on_snapshot<const std::vector<std::string>&, const OrdinalMappings&>(
                                     &encode_ordinal_native), frame, py::arg("column_names"),
        py::arg("ordinal_mappings"),
        "A new frame with, for each named STRING column, an INT64 column '<name>_ordinal' holding the\n"
        "code ordinal_mappings[name] gives each value (null stays null); the named columns stay.");
}

}  // namespace tulmo::python
