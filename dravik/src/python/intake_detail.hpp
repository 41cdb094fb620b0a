// The parts of table intake that its source files share: intake.cpp holds the
// entry, the column labels and the float64 road; intake_cells.cpp the cell
// scan and the numeric readers; intake_frame.cpp the column road of pandas
// DataFrames. Nothing outside intake includes this header.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/python/numpy_api.hpp"
#include "dravik/src/python/py.hpp"

namespace dravik::intake {

using py::Ref;

// Rows per task where a column is written or read in parallel.
constexpr std::size_t kRowGrain = 16384;

// --- pandas lookups (intake.cpp) ------------------------------------------------

// After a failed look at a frame for the column road: an ordinary error only
// means "take the values road"; KeyboardInterrupt, SystemExit and the like
// are the caller's and go on.
void drop_lookup_error();

// pandas.<name>, or nothing when pandas is not imported or lacks it. A frame
// or index of pandas' own class exists only once pandas is imported, so a
// table is never what imports it.
Ref pandas_attr(const char* name);

bool is_pandas_type(PyObject* obj, const char* name);

// --- texts and the cell scan (intake_cells.cpp) ----------------------------------

// The UTF-8 of a str. A lone surrogate cannot be encoded as UTF-8: it is then
// written as its three surrogate bytes and each invalid byte becomes U+FFFD,
// which needs a replacement str (returned through `replacement`).
std::string_view str_utf8(PyObject* s, Ref& replacement);

// One column while the cells are read: numeric until its first cell that does
// not convert to a float, a text column from then on.
struct ColumnBuffer {
  bool is_text = false;
  bool written = false;  // numeric cells already in the output buffer
  std::vector<double> numbers;
  std::vector<std::string_view> texts;
  // A text column that writes its own codes (a categorical column, whose
  // texts are few; an Arrow column, read a block of rows at a time): writes
  // the code of row i to out[i * stride] and returns
  // the column's text-to-code map, in the codes of `fitted` when given (see
  // label_encode). Runs on a worker.
  std::function<TextToCode(double* out, std::size_t stride, const TextToCode* fitted)> encode_into;
};

// The texts of a scan. Views point either into the UTF-8 buffer of a str that
// `strs` keeps alive, or into a text made here (`made`, whose elements never
// move).
struct TextStore {
  std::vector<Ref> strs;
  std::deque<std::string> made;

  std::string_view keep(Ref s) {
    Ref replacement;
    std::string_view v = str_utf8(s.get(), replacement);
    strs.push_back(replacement ? std::move(replacement) : std::move(s));
    return v;
  }
  std::string_view make(std::string s) {
    made.push_back(std::move(s));
    return made.back();
  }
};

// pandas.NA, pandas.NaT, or a NumPy datetime64 or timedelta64 NaT: a missing
// cell wherever it stands (NaN in a numeric column, a missing marker in a text
// column). Looking runs no Python code.
bool is_missing_value(PyObject* o);

// A cell whose float conversion and str() are the interpreter's own C code,
// or a missing value, which is read without either.
bool converts_without_python(PyObject* o);

// One cell of the scan; `item` is borrowed.
void scan_cell(PyObject* item, ColumnBuffer& col, TextStore& store);

// A missing cell of the scan: NaN in a numeric column, the missing marker in
// a text column.
void scan_missing(ColumnBuffer& col);

// Which columns of a DataFrame are Arrow-backed (pandas' ArrowDtype, of any
// Arrow type; intake_arrow.cpp). Every null of such a column is a missing
// cell; `values` gives most of them as pandas.NA, but those of Arrow's null
// type as None, which in an object column is the category "None". The
// frame's dtypes are read the first time a column is asked about, that is,
// when the scan meets a None, so a frame without None cells costs nothing. A
// table whose dtypes cannot be read as pandas gives them has no such column.
class ArrowBackedColumns {
 public:
  ArrowBackedColumns(PyObject* frame, std::size_t cols) : frame_(frame), arrow_(cols, 0) {}
  bool holds(std::size_t j) {
    if (!looked_) look();
    return j < arrow_.size() && arrow_[j];
  }

 private:
  void look();

  PyObject* frame_;  // borrowed from the caller; nullptr for an array
  bool looked_ = false;
  std::vector<char> arrow_;  // per column, once looked
};

// Turns a numeric column into a text column: the numbers read so far are
// written with the number display.
void switch_to_text(ColumnBuffer& col, TextStore& store, std::size_t expected);

// Cells that can be read straight from the array's memory: item access on it
// is NumPy's own and it covers every (row, column) key of the scan.
bool plain_item_access(PyObject* values, std::size_t rows, std::size_t cols);

// Reads rows [lo, hi) of one column (cells `stride` bytes apart from `base`)
// into out[i * out_stride], converting as float(item) would.
using ColumnReader = void (*)(const char* base, npy_intp stride, std::size_t lo, std::size_t hi,
                              double* out, std::size_t out_stride);

// The reader of a numeric element type in native byte order; nullptr for the
// types that need Python to read.
ColumnReader numeric_reader(const PyArray_Descr* d);

// Fills `dst` straight from a numeric array. Returns false for element types
// that need Python to read.
bool read_numeric(PyArrayObject* arr, std::size_t rows, std::size_t cols, Matrix& dst);

// Watches for signals in a long loop over cells, once every 2^16 calls.
class SignalWatch {
 public:
  // Runs the handlers of pending signals; a handler's exception
  // (KeyboardInterrupt, say) ends the conversion as PyError.
  void tick() {
    if (++count_ & 0xFFFF) return;
    if (PyErr_CheckSignals() != 0) throw py::PyError{};
  }
  // For a loop that must not run Python code (it holds views that a handler
  // could free): true when SIGINT has arrived, which is then left pending for
  // the next PyErr_CheckSignals. No handler runs here.
  bool interrupted() {
    if (++count_ & 0xFFFF) return false;
    return py::interrupt_pending();
  }

 private:
  std::size_t count_ = 0;
};

// The internal failure "<what>: <the Python error>" for the pending error, or,
// when that is no ordinary error (KeyboardInterrupt from a signal handler,
// SystemExit), PyError, which passes it on unchanged.
[[noreturn]] void fail_reading(const std::string& what);

// Cell (i, j) through Python item access with a key of two ints.
Ref get_item(PyObject* values, std::size_t i, std::size_t j);

// Label-encodes the text columns and writes every column into `dst`, one task
// per column. The workers read only the buffers and write disjoint cells.
// A text column that `fitted` encoded too is coded in its codes.
EncodingInfo encode_columns(const std::vector<ColumnBuffer>& columns, Matrix& dst,
                            const EncodingInfo* fitted);

// --- the column road (intake_frame.cpp) ------------------------------------------

// Reads an exact pandas DataFrame of dst.rows() x dst.cols() column by column
// into `dst`. Nothing (and no Python error pending) when the frame must take
// the `values` road instead.
std::optional<EncodingInfo> read_frame_columns(PyObject* frame, Matrix& dst,
                                               const EncodingInfo* fitted);

}  // namespace dravik::intake
