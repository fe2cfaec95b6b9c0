"""Partitions that move between Dask processes as their own Arrow buffers.

Pandas pickles an Arrow-backed column by first joining its chunks into one new array, and Dask's
scheduler relays results under pickle protocol 4, which copies every buffer twice more on each side.
A computed frame of a few GB then spends most of its time writing fresh memory. `read_csv` gives its
partitions as `ArrowFrame`s instead: Dask sends the buffers of every chunk as they are and rebuilds the
columns around the bytes it received, without a copy.
"""

from __future__ import annotations

import pandas as pd
import pyarrow as pa

__all__ = ["ArrowFrame"]


class ArrowFrame(pd.DataFrame):
    """A pandas DataFrame that Dask moves between processes as its Arrow buffers. Pandas operations on it
    give ArrowFrames too, so that a concatenation of partitions travels the same way."""

    @property
    def _constructor(self):
        return ArrowFrame


def _serialize(frame):
    """Header and frames: one pickle (protocol 5, its buffers out of band; Dask's, which falls back to
    cloudpickle for objects plain pickle refuses) of everything but the Arrow columns, those buffers, then
    the buffers of every Arrow chunk."""
    from distributed.protocol import pickle

    arrow, others, buffers = {}, {}, []
    for position in range(frame.shape[1]):
        array = frame.iloc[:, position].array
        if _travels_as_buffers(array):
            chunked = array.__arrow_array__()
            arrow[position] = (array.dtype, chunked.type, [_chunk_layout(_compact(chunk), buffers)
                                                           for chunk in chunked.chunks])
        else:
            others[position] = array
    pickled = []
    state = pickle.dumps((frame.columns, frame.index, frame.attrs, arrow, others), protocol=5,
                         buffer_callback=pickled.append)
    return {"pickled": len(pickled)}, [state, *pickled, *buffers]


def _deserialize(header, frames):
    """The frame _serialize took apart, its Arrow chunks laid over the received frames."""
    from distributed.protocol import pickle

    count = header["pickled"]
    columns, index, attrs, arrow, others = pickle.loads(frames[0], buffers=frames[1:1 + count])
    buffers = iter(frames[1 + count:])
    arrays = {}
    for position in range(len(columns)):
        if position in arrow:
            dtype, arrow_type, chunks = arrow[position]
            arrays[position] = _column(dtype, pa.chunked_array(
                [_chunk(arrow_type, layout, buffers) for layout in chunks], arrow_type))
        else:
            arrays[position] = others[position]
    frame = ArrowFrame(arrays, index=index, copy=False)
    frame.columns = columns
    frame.attrs = attrs
    return frame


def _travels_as_buffers(array):
    """Arrow-backed columns whose chunks are their buffers alone: no child arrays, no dictionary."""
    if not isinstance(array, pd.arrays.ArrowExtensionArray):
        return False
    arrow_type = array.__arrow_array__().type
    return arrow_type.num_fields == 0 and not pa.types.is_dictionary(arrow_type)


def _compact(chunk):
    """A chunk that is a small slice of large buffers is copied out, so that only its own bytes travel."""
    if chunk.get_total_buffer_size() > 2 * chunk.nbytes + 4096:
        return pa.concat_arrays([chunk])
    return chunk


def _chunk_layout(chunk, buffers):
    present = []
    for buffer in chunk.buffers():
        present.append(buffer is not None)
        if buffer is not None:
            buffers.append(memoryview(buffer))
    return len(chunk), chunk.null_count, chunk.offset, present


def _chunk(arrow_type, layout, buffers):
    length, null_count, offset, present = layout
    return pa.Array.from_buffers(arrow_type, length, [pa.py_buffer(next(buffers)) if held else None
                                                      for held in present], null_count, offset)


def _column(dtype, chunked):
    if isinstance(dtype, pd.StringDtype):
        return pd.arrays.ArrowStringArray(chunked, dtype=dtype)
    return pd.arrays.ArrowExtensionArray(chunked)


try:
    from distributed.protocol import dask_deserialize, dask_serialize
except ImportError:  # without distributed, frames never leave the process
    pass
else:
    dask_serialize.register(ArrowFrame)(_serialize)
    dask_deserialize.register(ArrowFrame)(_deserialize)
