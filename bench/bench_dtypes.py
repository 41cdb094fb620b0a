"""Benchmarks of DataFrames in pandas' own column types: `str` strings in
python and in Arrow storage, categoricals and nullable numbers, each against
the same frame with object string columns and float64 numbers.

    python bench/run.py dtypes dtypes_memory transform_categories

Without pyarrow there is no Arrow storage: its frame is left out. To measure
a machine without it while pyarrow is installed, hide it from pandas:

    python -c "import sys, runpy; sys.modules['pyarrow'] = None; \\
        sys.argv = ['run.py', 'dtypes']; runpy.run_path('bench/run.py', run_name='__main__')"
"""

import numpy as np

from harness import benchmark, best_of, mixed_columns

SIZES = (500_000, 2_000_000)
REFERENCE = "object strings, float64"
# pandas' time / tesmo's, at least.
FILL_TARGETS = {"str, python storage": 2.5, "str, Arrow storage": 2.5, "category": 2.5}
ENCODE_TARGETS = {"str, python storage": 1.5, "str, Arrow storage": 1.5, "category": 0.5}


def arrow_available():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


def string_dtype(storage):
    """pandas' `str` dtype (NaN for missing) in the given storage; the `string`
    dtype (pd.NA) on a pandas that has no `str` dtype yet."""
    import pandas as pd

    try:
        return pd.StringDtype(storage, na_value=np.nan)
    except TypeError:
        return pd.StringDtype(storage)


def dtype_frames(n, seed=0, only=None, unseen=0.0):
    """name -> DataFrame of n rows in the order f0 f1 s0 f2 s1: three number
    columns (5% missing) and two string columns (1,000 distinct strings each,
    5% missing). The string columns hold the text "nan" for a missing cell,
    as in the object reference, except in the category frame, where a missing
    cell is a missing category (code -1), as `astype("category")` of a column
    read with its gaps gives. `only`: build just the frame of that name.
    `unseen`: the share of string cells replaced by 1,000 other strings per
    column, which a fit on the frame without them has not seen."""
    import pandas as pd

    cols = mixed_columns(n, seed)
    f0, f1, s0, f2, s1 = (cols[name] for name in ("f0", "f1", "s0", "f2", "s1"))
    if unseen:
        rng = np.random.default_rng(seed + 1)
        fresh = np.array([f"new-{i:04d}" for i in range(1000)], dtype=object)
        s0, s1 = s0.copy(), s1.copy()
        for s in (s0, s1):
            pick = (rng.random(n) < unseen) & (s != "nan")
            s[pick] = fresh[rng.integers(0, 1000, int(pick.sum()))]

    def frame(**strings_as):
        return pd.DataFrame({"f0": f0, "f1": f1, "s0": strings_as["s0"], "f2": f2,
                             "s1": strings_as["s1"]})

    def categories(s):
        return pd.Categorical(np.where(s == "nan", None, s))

    def str_frame(storage):
        return frame(s0=pd.array(s0, dtype=string_dtype(storage)),
                     s1=pd.array(s1, dtype=string_dtype(storage)))

    def default_frame():
        # As a user builds it: pandas 3 with pyarrow present stores strings in Arrow.
        df = frame(s0=s0, s1=s1)
        if df["s0"].dtype == object:  # a pandas before 3
            df = str_frame("pyarrow")
        return df

    def nullable_frame():
        ints = np.round(f2 * 1000)  # NaN stays NaN: a missing cell of the Int64 column
        return pd.DataFrame(
            {
                "f0": pd.array(f0, dtype="Float64"),
                "f1": pd.array(f1, dtype="Float64"),
                "s0": pd.Series(s0, dtype=object),
                "f2": pd.array(ints, dtype="Float64").astype("Int64"),
                "s1": pd.Series(s1, dtype=object),
            }
        )

    builders = {
        REFERENCE: lambda: frame(s0=pd.Series(s0, dtype=object), s1=pd.Series(s1, dtype=object)),
        "str, python storage": lambda: str_frame("python"),
        "str, Arrow storage": default_frame if arrow_available() else None,
        "category": lambda: frame(s0=categories(s0), s1=categories(s1)),
        "nullable Float64/Int64": nullable_frame,
    }
    return {name: build() for name, build in builders.items()
            if build is not None and (only is None or name == only)}


def is_number_column(col):
    import pandas as pd

    return pd.api.types.is_numeric_dtype(col.dtype)


def pandas_fill(df):
    """The mean/mode route in pandas: the mean into number columns (as float64,
    which is what tesmo gives back), the most frequent string into the others,
    "nan" counting as missing."""
    import pandas as pd

    out = {}
    for c in df.columns:
        col = df[c]
        if is_number_column(col):
            x = col if col.dtype == np.float64 else col.astype(np.float64)
            out[c] = x.fillna(x.mean())
        else:
            s = col.mask(col == "nan")
            out[c] = s.fillna(s.value_counts().index[0])
    return pd.DataFrame(out)


def pandas_encode(df):
    """The codes in pandas: sorted factorize of each string column, the number
    columns as one float64 array."""
    import pandas as pd

    numbers = [c for c in df.columns if is_number_column(df[c])]
    for c in df.columns:
        if c not in numbers:
            pd.factorize(df[c], sort=True)
    return df[numbers].to_numpy(dtype=np.float64, na_value=np.nan)


def tesmo_fill(df):
    import tesmo

    return tesmo.SimpleImputerRS(encoding="label").fit_transform(df)


def tesmo_encode(df):
    import dravik

    return dravik.Encoder().encode(df)


def road(df):
    """"columns" when Encoder().encode reads the frame column by column,
    "values" when it reads the frame's `values`."""
    import pandas as pd

    values = pd.DataFrame.values
    reads = []
    pd.DataFrame.values = property(lambda self: reads.append(1) or values.fget(self))
    try:
        tesmo_encode(df.iloc[:2000].copy())
    finally:
        pd.DataFrame.values = values
    return "values" if reads else "columns"


def mark(ok):
    return "ok" if ok else "MISS"


@benchmark("dtypes")
def bench_dtypes(repeat):
    """SimpleImputerRS(encoding="label").fit_transform and Encoder().encode on
    each frame, against pandas on the same frame and against tesmo on the
    object-column frame, all timed interleaved in one run."""
    import pandas as pd

    probe = pd.DataFrame({"s": ["a"]})["s"].dtype
    arrow = "installed" if arrow_available() else "absent"
    print(f"\ndtypes: pandas {pd.__version__}, pyarrow {arrow}"
          f"; pd.DataFrame({{'s': ['a']}}) gives dtype {probe!r}")
    for n in SIZES:
        frames = dtype_frames(n)
        fns = {}
        for name, df in frames.items():
            fns[name, "tesmo fill"] = lambda df=df: tesmo_fill(df)
            fns[name, "pandas fill"] = lambda df=df: pandas_fill(df)
            fns[name, "tesmo encode"] = lambda df=df: tesmo_encode(df)
            fns[name, "pandas encode"] = lambda df=df: pandas_encode(df)
        t = best_of(fns, repeat)
        print(f"\ndtypes: {n:,} rows, best of {repeat}; fill = SimpleImputerRS(encoding=\"label\")"
              ".fit_transform(df) vs pandas fillna(mean) + value_counts mode; encode = "
              "Encoder().encode(df) vs pd.factorize per string column + to_numpy; "
              "'vs object' = tesmo's time / its time on the object-column frame (target <= 1.3)")
        print(f"  {'frame':<24} {'road':>7} {'fill ms':>8} {'pandas':>8} {'pandas/tesmo':>13} "
              f"{'vs object':>10}"
              f"   {'encode ms':>9} {'pandas':>8} {'pandas/tesmo':>13} {'vs object':>10}")
        for name in frames:
            fill, pfill = t[name, "tesmo fill"], t[name, "pandas fill"]
            enc, penc = t[name, "tesmo encode"], t[name, "pandas encode"]
            fill_rel = fill / t[REFERENCE, "tesmo fill"]
            enc_rel = enc / t[REFERENCE, "tesmo encode"]
            targeted = name != REFERENCE
            fill_target = FILL_TARGETS.get(name)
            enc_target = ENCODE_TARGETS.get(name)

            def cell(value, target, higher_is_better=True):
                if target is None:
                    return f"{value:6.2f}      "
                ok = value >= target if higher_is_better else value <= target
                return f"{value:6.2f} {mark(ok):<4} "

            print(f"  {name:<24} {road(frames[name]):>7} {fill * 1e3:8.1f} {pfill * 1e3:8.1f} "
                  f"{cell(pfill / fill, fill_target):>13} "
                  f"{cell(fill_rel, 1.3 if targeted else None, False):>10}"
                  f"   {enc * 1e3:9.1f} {penc * 1e3:8.1f} "
                  f"{cell(penc / enc, enc_target):>13} "
                  f"{cell(enc_rel, 1.3 if targeted else None, False):>10}")
        print("  targets: fill pandas/tesmo >= 2.5 on the str and category frames; encode "
              "pandas/tesmo >= 1.5 on the str frames, >= 0.5 on the category frame")


@benchmark("transform_categories")
def bench_transform_categories(repeat):
    """SimpleImputerRS(encoding="label").transform of each frame after a fit on
    the same frame: read in the fit's codes (the fitted imputer) against read
    in codes of the call's own (the same imputer restored from its state
    without the categories after the record, which is how every transform
    read its strings before a fitted imputer kept them), once with the fit's
    very strings and once with 10% of the string cells unseen at fit; pandas'
    fillna(mean) + value_counts mode of the same frame beside them."""
    import pandas as pd
    import tesmo

    tag = b"TSMOCATS"
    for n in SIZES:
        same = dtype_frames(n)
        unseen = dtype_frames(n, unseen=0.1)
        fns, imps = {}, {}
        for name, df in same.items():
            fitted = tesmo.SimpleImputerRS(encoding="label").fit(df)
            state = fitted.__getstate__()
            per_call = tesmo.SimpleImputerRS()
            per_call.__setstate__(state[:state.index(tag)])
            imps[name] = fitted, per_call
            for label, table in (("same", df), ("unseen", unseen[name])):
                fns[name, label, "fit codes"] = lambda f=fitted, t=table: f.transform(t)
                fns[name, label, "own codes"] = lambda p=per_call, t=table: p.transform(t)
            fns[name, "same", "pandas"] = lambda df=df: pandas_fill(df)
        t = best_of(fns, repeat)
        print(f"\ntransform_categories: {n:,} rows, best of {repeat}; transform in the fit's codes "
              "/ in the call's own codes (targets: <= 1.1 with the fit's strings, <= 1.3 with 10% "
              "unseen); pandas fillna(mean) + value_counts mode / fit codes")
        print(f"  {'frame':<24} {'same ms':>8} {'own ms':>8} {'ratio':>10}   {'unseen ms':>9} "
              f"{'own ms':>8} {'ratio':>10}   {'pandas/tesmo':>12}")
        for name in same:
            a, b = t[name, "same", "fit codes"], t[name, "same", "own codes"]
            c, d = t[name, "unseen", "fit codes"], t[name, "unseen", "own codes"]
            print(f"  {name:<24} {a * 1e3:8.1f} {b * 1e3:8.1f} {a / b:6.2f} {mark(a / b <= 1.1):<4}"
                  f"   {c * 1e3:9.1f} {d * 1e3:8.1f} {c / d:6.2f} {mark(c / d <= 1.3):<4}"
                  f"   {t[name, 'same', 'pandas'] / a:12.2f}")
        # The fills agree where the strings are the fit's; with unseen ones
        # only the per-call codes can name another category.
        for name, (fitted, per_call) in imps.items():
            pd.testing.assert_frame_equal(fitted.transform(same[name]),
                                          per_call.transform(same[name]))


# Run in a fresh interpreter per measurement, so that memory freed by an
# earlier call and kept by the allocator cannot hide growth.
_MEMORY_CHILD = r"""
import gc, sys
if {hide_arrow}:
    sys.modules["pyarrow"] = None
sys.path.insert(0, {bench_dir!r})
import bench_dtypes as b
from harness import memory_growth

fn = getattr(b, {call!r})
fn(b.dtype_frames(2000, only={frame!r})[{frame!r}])  # threads, imports, caches: not measured
df = b.dtype_frames({n}, only={frame!r})[{frame!r}]
deep = int(df.memory_usage(deep=True).sum())
print(deep, *memory_growth(lambda: fn(df)))
"""

MEMORY_CALLS = {
    'tesmo SimpleImputerRS("label")': "tesmo_fill",
    "tesmo Encoder().encode(df)": "tesmo_encode",
    "pandas fillna(mean) + value_counts": "pandas_fill",
}


@benchmark("dtypes_memory")
def bench_dtypes_memory(repeat):
    """Peak resident growth during a call on each frame, as a multiple of the
    frame's df.memory_usage(deep=True).sum() (target for tesmo: <= 1.0), and
    the growth still held once the call has returned: mostly its result, a
    floor for the peak."""
    import pathlib
    import subprocess
    import sys

    bench_dir = str(pathlib.Path(__file__).resolve().parent)
    hide_arrow = "pyarrow" in sys.modules and sys.modules["pyarrow"] is None
    names = list(dtype_frames(10))  # those this machine can build
    for n in SIZES:
        print(f"\ndtypes_memory: peak resident growth during the call, {n:,} rows; best and "
              f"worst of {repeat} fresh processes; target for tesmo <= 1.0x of the frame")
        for frame in names:
            print(f"  {frame}")
            for label, call in MEMORY_CALLS.items():
                growths, kept = [], []
                for _ in range(repeat):
                    code = _MEMORY_CHILD.format(hide_arrow=hide_arrow, bench_dir=bench_dir,
                                                call=call, frame=frame, n=n)
                    out = subprocess.run([sys.executable, "-c", code], check=True,
                                         capture_output=True, text=True).stdout.split()
                    deep = int(out[0])
                    growths.append(int(out[1]))
                    kept.append(int(out[2]))
                lo, hi = min(growths) / deep, max(growths) / deep
                verdict = mark(hi <= 1.0) if call.startswith("tesmo") else ""
                lo_mib, hi_mib = min(growths) / 2**20, max(growths) / 2**20
                print(f"    {label:<36} {lo_mib:7.1f} - {hi_mib:7.1f} MiB"
                      f"   {lo:5.2f} - {hi:5.2f}x of {deep / 2**20:.1f} MiB  {verdict:<4}"
                      f"  (result held: {min(kept) / deep:4.2f}x)")
