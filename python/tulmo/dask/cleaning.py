"""Cleaning and encoding of Dask data frames with the answers of the single-machine transforms.

Each function equals the `_tulmo_cpp` transform of the same name applied to the concatenation of the
partitions: the same rows in the same order, the same values (NaN and signed zeros included), the same
columns and the same messages. Rows keep their index labels, so a result's divisions are its input's.

- `drop_nulls`, `fill_nulls`, `strip_whitespace`, `normalize_case`, `ordinal` act on each partition
  alone; their arguments are checked when they are called, on the frame's empty meta.
- `drop_duplicates` sends only the key columns and a row number between tasks: every partition splits
  its keys by the hash `key_hashes` gives (the one duplicate removal groups rows by, the same in every
  process), each bucket keeps the first or last row of each key by global row number, and every partition
  then keeps its rows that survived. Rows never move, so the result is in row order.
- `one_hot` collects every column's categories from all partitions in one pass when it is called, then
  encodes each partition with the full list: the same columns in every partition, in the order one
  machine gives, and the same name conflicts refused.
- `cast` computes the partitions when it is called (errors "raise" or "report"; "coerce" stays lazy), so
  that its failures come from every partition, numbered by row position in the whole frame.
"""

from __future__ import annotations

import _tulmo_cpp as _t

__all__ = ["cast", "drop_duplicates", "drop_nulls", "fill_nulls", "normalize_case", "one_hot", "ordinal",
           "strip_whitespace"]

# A row's partition number sits above its position in the partition in the row numbers of drop_duplicates.
_POSITION_BITS = 40
# The name of the row-number column that rides along with the rows; its position is past the frame's
# columns, and the name, if taken, is lengthened until no column has it.
_ROW_COLUMN = "__row__"


def drop_nulls(ddf, subset=None):
    """The rows without a null in `subset` (or in any column); NaN, "" and 0 are values."""
    return _map_rows(ddf, "drop_nulls", subset)


def fill_nulls(ddf, value, subset=None):
    """Nulls in `subset` (or everywhere) set to `value`, converted to each column's type."""
    return _map_columns(ddf, "fill_nulls", value, subset)


def strip_whitespace(ddf, subset=None):
    """Texts (in `subset`) without leading and trailing ASCII whitespace."""
    return _map_columns(ddf, "strip_whitespace", subset)


def normalize_case(ddf, subset=None, case_type="lower"):
    """Texts (in `subset`) in `case_type`: "lower", "upper" or "title" (ASCII letters only)."""
    return _map_columns(ddf, "normalize_case", subset, case_type)


def ordinal(ddf, columns, mapping):
    """Each of `columns` followed by "<name>_ordinal", the codes `mapping[name]` gives its values."""
    return _map_columns(ddf, "encode_ordinal_native", list(columns), mapping)


def drop_duplicates(ddf, subset=None, keep="first"):
    """The rows whose key (the cells in `subset`, or in every column) no earlier row has (`keep="first"`),
    no later row has ("last"), or no other row has ("none"). Nulls equal nulls, NaN equals NaN and 0.0
    equals -0.0. The rows stay in their partitions, in row order."""
    import dask
    import dask.dataframe as dd

    keys = list(ddf.columns) if subset is None else list(subset)
    _t.drop_duplicates(_native(ddf._meta), subset, keep)  # refuses unknown names, an empty subset, other words
    if not keys:
        return ddf
    parts = ddf.to_delayed()
    count = len(parts)
    split = dask.delayed(_split_keys, pure=True, nout=count)
    splits = [split(part, number, keys, keep, count) for number, part in enumerate(parts)]
    dedupe = dask.delayed(_bucket_survivors, pure=True, nout=count)
    survivors = [dedupe([pieces[bucket] for pieces in splits], keys, keep, count) for bucket in range(count)]
    kept = [dask.delayed(_keep_positions, pure=True)(part, [rows[number] for rows in survivors])
            for number, part in enumerate(parts)]
    return dd.from_delayed(kept, meta=ddf._meta, divisions=ddf.divisions, verify_meta=False,
                           prefix="tulmo-drop-duplicates")


def one_hot(ddf, columns):
    """Each of `columns` (texts) followed by one INT64 indicator column "<name>_<value>" per distinct
    value in any partition, in ascending byte order. Collecting the values computes the frame once."""
    import dask

    names = list(columns)
    _t.encode_one_hot_native(_native(ddf._meta), names)  # refuses unknown names and columns of other types
    found = dask.compute(*(dask.delayed(_categories, pure=True)(part, names) for part in ddf.to_delayed()))
    layout = _one_hot_layout(ddf._meta, names, found)
    meta = _pandas(layout, ddf._meta.index)
    return ddf.map_partitions(_one_hot_partition, names, _arrow_schema(layout), meta=meta,
                              align_dataframes=False, enforce_metadata=False)


def cast(ddf, types, errors="raise"):
    """Columns cast to the type names of `types` ("string", "int64", "float64", "bool"). errors "raise"
    raises the ValueError one machine's cast raises (the first failing cell of the first failing column);
    "coerce" makes failing cells null; "report" also gives the failures, as (frame, failures), each a dict
    of "column", "row" (its position in the whole frame), "value" and "target_dtype", by row then column."""
    import dask
    import dask.dataframe as dd

    meta_frame, _ = _t.cast_types(_native(ddf._meta), types, errors)
    meta = _pandas(meta_frame, ddf._meta.index)
    if errors == "coerce":
        return ddf.map_partitions(_cast_partition_frame, types, meta=meta, align_dataframes=False,
                                  enforce_metadata=False)
    casts = dask.persist(*(dask.delayed(_cast_partition, pure=True)(part, types) for part in ddf.to_delayed()))
    reports = dask.compute(*(dask.delayed(_report_of, pure=True)(result) for result in casts))
    failures = _numbered_failures(reports)
    if errors == "raise" and failures:
        raise ValueError(_cast_message(failures, list(ddf.columns)))
    frame = dd.from_delayed([dask.delayed(_frame_of, pure=True)(result) for result in casts], meta=meta,
                            divisions=ddf.divisions, verify_meta=False, prefix="tulmo-cast")
    return (frame, failures) if errors == "report" else frame


# ----------------------------------------------------------------------------------------------------------
# Partitions as native frames
# ----------------------------------------------------------------------------------------------------------

def _native(part):
    import pyarrow as pa

    return _t.Frame.from_arrow(pa.Table.from_pandas(part, preserve_index=False))


def _pandas(frame, index):
    """A native frame as the Dask layer's pandas partition, with the given index labels."""
    import pyarrow as pa

    from . import _to_pandas

    result = _to_pandas(pa.table(frame))
    result.index = index
    return result


def _map_columns(ddf, name, *args):
    """The native transform `name` on every partition, for transforms that keep every row."""
    meta = _apply(ddf._meta, name, *args)
    return ddf.map_partitions(_apply, name, *args, meta=meta, align_dataframes=False, enforce_metadata=False)


def _apply(part, name, *args):
    return _pandas(getattr(_t, name)(_native(part), *args), part.index)


def _map_rows(ddf, name, *args):
    """The native transform `name` on every partition, for transforms that drop rows: a row-number
    column rides along to give the surviving rows their labels."""
    meta = _filter_rows(ddf._meta, name, *args)
    return ddf.map_partitions(_filter_rows, name, *args, meta=meta, align_dataframes=False,
                              enforce_metadata=False)


def _filter_rows(part, name, subset):
    columns = list(part.columns)
    if not columns:
        return part
    kept = getattr(_t, name)(_numbered(part, 0), columns if subset is None else subset)
    positions = _row_numbers(kept)
    return _pandas(kept.select_columns(columns), part.index[positions])


def _numbered(part, first):
    """The partition as a native frame with a last column of row numbers from `first`."""
    import numpy as np
    import pyarrow as pa

    table = pa.Table.from_pandas(part, preserve_index=False)
    numbers = np.arange(first, first + len(part), dtype=np.int64)
    name = _ROW_COLUMN
    while name in table.column_names:
        name += "_"
    return _t.Frame.from_arrow(table.append_column(name, pa.array(numbers)))


def _row_numbers(frame):
    return frame.column_by_index(frame.num_cols() - 1).to_numpy_int()


# ----------------------------------------------------------------------------------------------------------
# drop_duplicates
# ----------------------------------------------------------------------------------------------------------

def _split_keys(part, number, keys, keep, count):
    """The partition's key columns and row numbers (partition number above the position), less the rows a
    later or earlier row of the same partition repeats, split into `count` buckets by key hash."""
    import numpy as np
    import pyarrow as pa

    frame = _numbered(part[keys], number << _POSITION_BITS)
    if keep != "none":
        frame = _t.drop_duplicates(frame, keys, keep)
    buckets = _bucket_of(_t.key_hashes(frame, keys), count)
    order = np.argsort(buckets, kind="stable")
    ends = np.cumsum(np.bincount(buckets, minlength=count))
    table = pa.table(frame)
    return tuple(table.take(order[end - size:end]) for end, size in zip(ends, np.diff(ends, prepend=0)))


def _bucket_of(hashes, count):
    """A bucket below count for each hash, from its high bits once mixed."""
    import numpy as np

    mixed = hashes * np.uint64(0x9E3779B97F4A7C15)
    return ((mixed >> np.uint64(32)) % np.uint64(count)).astype(np.int64)


def _bucket_survivors(pieces, keys, keep, count):
    """The surviving rows of one bucket, whose pieces come in partition order, as sorted positions per
    partition."""
    import numpy as np
    import pyarrow as pa

    # A text column past 2 GiB in one partition comes as large_string, in the others as string.
    frame = _t.drop_duplicates(_t.Frame.from_arrow(pa.concat_tables(pieces, promote_options="permissive")), keys, keep)
    numbers = _row_numbers(frame)
    partitions = numbers >> _POSITION_BITS
    positions = numbers & ((1 << _POSITION_BITS) - 1)
    ends = np.cumsum(np.bincount(partitions, minlength=count))
    return tuple(positions[end - size:end] for end, size in zip(ends, np.diff(ends, prepend=0)))


def _keep_positions(part, position_lists):
    import numpy as np

    return part.iloc[np.sort(np.concatenate(position_lists))]


# ----------------------------------------------------------------------------------------------------------
# one_hot
# ----------------------------------------------------------------------------------------------------------

def _categories(part, names):
    """The distinct non-null values of each column in the partition, as Arrow arrays."""
    import pyarrow as pa
    import pyarrow.compute as pc

    table = pa.Table.from_pandas(part[names], preserve_index=False)
    return [pc.unique(table.column(position)).drop_null() for position in range(len(names))]


def _one_hot_layout(meta, names, found):
    """One machine's encoding of a frame that holds every category of every encoded column (its other
    columns empty): its columns are those of the result, and its failures those of a whole encode."""
    import pyarrow as pa
    import pyarrow.compute as pc

    values = {}
    for position, name in enumerate(names):
        chunks = [categories[position] for categories in found]
        values[name] = pc.unique(pa.chunked_array(chunks, chunks[0].type if chunks else pa.large_string()))
    length = max((len(array) for array in values.values()), default=0)
    schema = pa.Table.from_pandas(meta, preserve_index=False).schema
    columns = []
    for field in schema:
        if field.name in values:
            categories = values[field.name]
            columns.append(pa.concat_arrays([categories.cast(field.type),
                                             pa.nulls(length - len(categories), field.type)]))
        else:
            columns.append(pa.nulls(length, field.type))
    layout = _t.Frame.from_arrow(pa.Table.from_arrays(columns, schema=schema))
    return _t.encode_one_hot_native(layout, names).select_rows(0, 0)


def _one_hot_partition(part, names, schema):
    """The partition encoded, as `schema` (the whole frame's) lays it out: an indicator column of zeros
    for each category it lacks. Only the encoded columns go through the native encoder; the others stay
    as they are, in the types one machine's encode gives them."""
    import numpy as np
    import pyarrow as pa

    from . import _to_pandas

    table = pa.Table.from_pandas(part, preserve_index=False)
    encoded = pa.table(_t.encode_one_hot_native(_native(part[names]), names))
    found = {name: encoded.column(name) for name in encoded.column_names}
    found.update((name, table.column(name)) for name in table.column_names)
    zeros = pa.array(np.zeros(len(part), dtype=np.int64))
    columns = [found[field.name].cast(field.type) if field.name in found else zeros for field in schema]
    result = _to_pandas(pa.Table.from_arrays(columns, schema=schema))
    result.index = part.index
    return result


def _arrow_schema(frame):
    import pyarrow as pa

    return pa.table(frame).schema


# ----------------------------------------------------------------------------------------------------------
# cast
# ----------------------------------------------------------------------------------------------------------

def _cast_partition(part, types):
    """The partition cast under "report", its failures and its row count."""
    frame, failures = _t.cast_types(_native(part), types, "report")
    return {"frame": _pandas(frame, part.index), "failures": failures, "rows": len(part)}


def _cast_partition_frame(part, types):
    frame, _ = _t.cast_types(_native(part), types, "coerce")
    return _pandas(frame, part.index)


def _report_of(result):
    return result["rows"], result["failures"]


def _frame_of(result):
    return result["frame"]


def _numbered_failures(reports):
    """Every partition's failures with their rows counted over the partitions before them."""
    failures, offset = [], 0
    for rows, found in reports:
        failures.extend(dict(failure, row=failure["row"] + offset) for failure in found)
        offset += rows
    return failures


def _cast_message(failures, columns):
    """The message of one machine's cast, which stops at the first failing cell of the first failing
    column in frame order."""
    first = min(failures, key=lambda failure: (columns.index(failure["column"]), failure["row"]))
    return (f"Cannot cast column '{first['column']}' value '{first['value']}' at row {first['row'] + 1} "
            f"to {first['target_dtype']}")
