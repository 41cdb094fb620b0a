// The `Encoder` class and the `dravik` module: table conversion and label
// encoding on their own, with the record of the last encode kept for decode
// and for pickling.
//
// PyInit_dravik is in its own module file (src/entry/dravik_module.cpp),
// which links the library that holds this code and tesmo.tesmo's.

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/guard.hpp"
#include "dravik/src/lib/state.hpp"
#include "dravik/src/python/args.hpp"
#include "dravik/src/python/entry_points.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "dravik/src/python/py.hpp"
#include "dravik/src/python/pyclass.hpp"

namespace dravik {

namespace {

// Field order is the order of the pickled state.
struct Encoder {
  std::optional<EncodingInfo> encoding_info;  // from the last encode
  StringEncoding encoding_strat = StringEncoding::Label;
};

using EncoderInstance = py::Instance<Encoder>;

// Whatever the constructor was given, every conversion runs with label
// encoding: an Encoder exists to encode strings.
const std::optional<StringEncoding> kLabel = StringEncoding::Label;

void write_encoder(StateWriter& w, const Encoder& e) {
  write_encoding_info(w, e.encoding_info);
  w.u32(static_cast<std::uint32_t>(e.encoding_strat));
}

Encoder read_encoder(StateReader& r) {
  Encoder e;
  e.encoding_info = read_encoding_info(r);
  r.variant(1);  // StringEncoding has the one variant Label
  e.encoding_strat = StringEncoding::Label;
  return e;
}

constexpr const char* const kObj[1] = {"obj"};
constexpr const char* const kState[1] = {"state"};
constexpr const char* const kEncoding[1] = {"encoding"};

PyObject* encoder_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slot[1] = {nullptr};
    args::parse_tuple({"Encoder.__new__()", kEncoding, 0}, args, kwargs, slot);
    std::optional<std::string> encoding = args::optional_text(slot[0], "encoding");
    if (encoding && *encoding != "label")
      throw Failure(PyKind::ValueError,
                    *encoding + " is not a supported encoding strategy for strings!");

    return EncoderInstance::create(cls, Encoder{});
  });
}

// The table of codes and the list of encoded columns (None without a record).
py::Ref encode(Encoder& record, PyObject* obj) {
  Converted converted = pyany_to_vec(obj, kLabel);
  // The record is replaced before the output is built: a failure there
  // still leaves the record of this input behind.
  record.encoding_info = std::move(converted.info);
  // The conversion's own matrix becomes the table of codes, without a copy
  // where it is a NumPy array; cells read in place are the caller's and are
  // copied.
  py::Ref table = converted.source ? arr_to_out(converted.cells, converted.out, std::nullopt)
                                   : arr_to_out(converted.owned, converted.out, std::nullopt);

  py::Ref cols;
  if (const auto& info = record.encoding_info) {
    cols = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(info->encoded_cols.size())));
    for (std::size_t i = 0; i < info->encoded_cols.size(); ++i) {
      PyObject* col = py::check(PyLong_FromUnsignedLongLong(info->encoded_cols[i]));
      PyList_SET_ITEM(cols.get(), static_cast<Py_ssize_t>(i), col);
    }
  } else {
    cols = py::Ref::borrow(Py_None);
  }
  return py::Ref::steal(PyTuple_Pack(2, table.get(), cols.get()));
}

PyObject* encoder_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* obj = py::one_argument("Encoder.encode()", kObj, args, nargs, kwnames);
    return EncoderInstance::with_write(
        self, [&](Encoder& record) { return encode(record, obj).release(); });
  });
}

PyObject* encoder_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* obj = py::one_argument("Encoder.decode()", kObj, args, nargs, kwnames);
    return EncoderInstance::with_read(self, [&](const Encoder& record) {
      // The fresh codes of this conversion are dropped: the table is read as
      // codes of the stored record.
      Converted converted = pyany_to_vec(obj, kLabel);
      if (converted.source && record.encoding_info) {
        // Cells read in place are the caller's memory, and building the
        // decoded table runs Python code (NumPy's, an import) that could
        // resize that array before the codes are read: decode a copy.
        Matrix copy = Matrix::copy_of(converted.cells);
        return arr_to_out(copy.view(), converted.out, record.encoding_info).release();
      }
      return arr_to_out(converted.cells, converted.out, record.encoding_info).release();
    });
  });
}

PyObject* encoder_getstate(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return EncoderInstance::with_read(self, [](const Encoder& record) {
      return py::state_bytes([&](StateWriter& w) { write_encoder(w, record); }).release();
    });
  });
}

PyObject* encoder_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* state = py::one_argument("Encoder.__setstate__()", kState, args, nargs, kwnames);
    // The guard is taken before the type of `state` is checked, so a conflict
    // is reported even for a bad argument.
    EncoderInstance::with_write(self, [&](Encoder& record) {
      Encoder next = py::read_state_arg(state, "Encoder", read_encoder);
      record = std::move(next);
    });
    Py_RETURN_NONE;
  });
}

PyMethodDef encoder_methods[] = {
    {"encode", py::as_cfunction(&encoder_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, obj)\n--\n\n"},
    {"decode", py::as_cfunction(&encoder_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, obj)\n--\n\n"},
    {"__getstate__", &encoder_getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", py::as_cfunction(&encoder_setstate), METH_FASTCALL | METH_KEYWORDS,
     "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Created on first use and kept for the life of the process: a module that is
// executed again (a reload, a second import under another name) reuses it.
PyObject* encoder_type() {
  static std::atomic<PyObject*> cls{nullptr};
  return py::made_once(cls, [] {
    return EncoderInstance::make_type("dravik.Encoder", "Encoder(encoding=None)\n--\n\n",
                                      &encoder_new, encoder_methods, nullptr);
  });
}

int dravik_exec(PyObject* module) {
  py::watch_signals_during_pool_work();
  return py::guarded<int>(-1, [&]() -> int {
    if (!PyModule_Check(module))
      throw Failure(PyKind::TypeError,
                    "'" + py::type_name(module) + "' object is not an instance of 'module'");
    PyObject* cls = py::check(encoder_type());
    py::add_to_all(module, py::str("Encoder").get(), cls);
    return 0;
  });
}

PyModuleDef_Slot dravik_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&dravik_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef dravik_module = {
    PyModuleDef_HEAD_INIT,
    "dravik",
    "Label encoding of NumPy arrays and pandas DataFrames, with a picklable record of the "
    "encoding.",
    0,
    nullptr,
    dravik_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace dravik

PyObject* dravik_module_init(void) { return PyModuleDef_Init(&dravik::dravik_module); }
