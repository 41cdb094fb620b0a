"""Tables built from hostile Python objects, described by a JSON-able spec so
that a search in the parent process can drive a child that builds and uses
them (see test_hostile.py). Every hostile hook can raise, answer with the wrong
type, or pull the table out from under the reader: resize or wipe the array,
clear the label list, or replace the frame's attributes."""

import numpy as np

import dravik
import tesmo
import zoo


class Ctx:
    """What the hostile hooks act on once the table exists."""

    def __init__(self):
        self.array = None
        self.labels = None
        self.frame = None
        self.calls = 0

    def act(self, mode):
        self.calls += 1
        if self.calls > 50:  # act a bounded number of times, then behave
            return
        if mode == "raise":
            raise ValueError("hostile")
        if mode == "resize" and self.array is not None:
            self.array.resize((1, 1), refcheck=False)
        elif mode == "wipe" and self.array is not None:
            self.array[...] = None  # drops every other cell
        elif mode == "clear" and self.labels is not None:
            self.labels.clear()
        elif mode == "swap" and self.frame is not None:
            self.frame.values = None
            self.frame.columns = None


class HFloat:
    def __init__(self, ctx, mode):
        self.ctx, self.mode = ctx, mode

    def __float__(self):
        self.ctx.act(self.mode)
        return "not a float" if self.mode == "wrong" else 2.5

    def __str__(self):
        self.ctx.act(self.mode)
        return "hf"


class HStr:
    def __init__(self, ctx, mode):
        self.ctx, self.mode = ctx, mode

    def __str__(self):
        self.ctx.act(self.mode)
        return 7 if self.mode == "wrong" else "hs"

    def __eq__(self, other):
        self.ctx.act(self.mode)
        return NotImplemented

    __hash__ = object.__hash__


class HIndex:
    def __init__(self, ctx, mode):
        self.ctx, self.mode = ctx, mode

    def __index__(self):
        self.ctx.act(self.mode)
        if self.mode == "huge":
            return 2**70
        if self.mode == "wrong":
            return "3"
        return 2


class HStrLabel(str):
    """A str subclass: passes the text test; its hooks mutate the table."""

    ctx = None

    def __str__(self):
        if HStrLabel.ctx is not None:
            HStrLabel.ctx.act("clear")
        return "label"


def cell(ctx, kind, i):
    if kind == "f":
        return float(i) + 0.5
    if kind == "nan":
        return float("nan")
    if kind == "s":
        return f"t{i % 3}"
    if kind == "nan_s":
        return "nan"
    if kind == "i":
        return i
    if kind == "none":
        return None
    if kind == "big":
        return 10**400
    what, mode = kind.split(":")
    return {"hf": HFloat, "hs": HStr, "hi": HIndex}[what](ctx, mode)


class Columns:
    """A column index look-alike whose tolist() is hostile."""

    def __init__(self, ctx, items, mode):
        self.ctx, self.items, self.mode = ctx, items, mode

    def __len__(self):
        return len(self.items)

    def __getitem__(self, k):
        self.ctx.act(self.mode)
        return self.items[k]

    def tolist(self):
        self.ctx.act(self.mode)
        if self.mode == "tuple":
            return tuple(self.items)
        if self.mode == "none":
            return None
        return self.items


class Shape:
    def __init__(self, ctx, rows, cols, mode):
        self.ctx, self.rows, self.cols, self.mode = ctx, rows, cols, mode

    def value(self):
        m = self.mode
        if m == "raise":
            raise ValueError("no shape")
        if m == "list":
            return [self.rows, self.cols]
        if m == "neg":
            return (-1, self.cols)
        if m == "three":
            return (self.rows, self.cols, 1)
        if m == "big":
            return (self.rows + 3, self.cols + 2)
        if m == "index":
            return (HIndex(self.ctx, "wipe"), HIndex(self.ctx, "clear"))
        return (self.rows, self.cols)


def build(spec):
    ctx = Ctx()
    rows, cols = spec["rows"], spec["cols"]
    arr = np.empty((rows, cols), dtype=object)
    kinds = spec["cells"]
    for i in range(rows):
        for j in range(cols):
            arr[i, j] = cell(ctx, kinds[(i * cols + j) % len(kinds)], i)
    ctx.array = arr
    if spec["container"] == "array":
        return ctx, arr

    labels = []
    for j in range(cols):
        kind = spec["labels"][j % len(spec["labels"])]
        if kind == "s":
            labels.append(f"c{j}")
        elif kind == "i":
            labels.append(j)
        elif kind == "hstr":
            labels.append(HStrLabel(f"c{j}"))
        else:
            labels.append(HIndex(ctx, kind.split(":")[1]))
    ctx.labels = labels
    HStrLabel.ctx = ctx
    shape = Shape(ctx, rows, cols, spec["shape"])
    values_mode = spec["values"]

    class DataFrame:
        columns = Columns(ctx, labels, spec["columns"])

        @property
        def shape(self):
            return shape.value()

        @property
        def values(self):
            if values_mode == "raise":
                raise ValueError("no values")
            if values_mode == "list":
                return arr.tolist()
            if values_mode == "none":
                return None
            return arr

    frame = DataFrame()
    ctx.frame = frame
    return ctx, frame


def run(spec):
    try:
        ctx, table = build(spec)
    except Exception as e:  # noqa: BLE001 - a spec numpy itself refuses
        return {"outcome": "unbuildable", "type": type(e).__name__}
    target = spec["target"]
    try:
        if target == "encode":
            dravik.Encoder().encode(table)
        elif target == "decode":
            enc = dravik.Encoder()
            enc.encode(zoo.frame_table())
            enc.decode(table)
        elif target == "raise_if_nan_col":
            tesmo.raise_if_nan_col(table)
        else:
            method, label = target.split(":")
            case = next(c for c in zoo.available() if c[0] == label)
            imp = zoo.fitted(case) if method == "transform" else zoo.make(case)
            getattr(imp, method)(table)
        result = "ok"
    except BaseException as e:  # noqa: BLE001 - any exception is an allowed outcome
        result = type(e).__name__
    finally:
        HStrLabel.ctx = None
    return {"outcome": result}
