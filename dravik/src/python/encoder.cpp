// The `Encoder` class and the `dravik` module: table conversion and label
// encoding on their own, with the record of the last encode kept for decode
// and for pickling.
//
// The library is one file installed both as tesmo/tesmo.<suffix>.so and as
// dravik.<suffix>.so; the host picks PyInit_dravik only under the second name.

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
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/output.hpp"
#include "dravik/src/python/py.hpp"

namespace dravik {

namespace {

// Field order is the order of the pickled state.
struct Encoder {
  std::optional<EncodingInfo> encoding_info;  // from the last encode
  StringEncoding encoding_strat = StringEncoding::Label;
};

struct EncoderObject {
  PyObject_HEAD
  Encoder record;
  Guard guard;
};

constexpr const char* kBorrowed = "Already borrowed";
constexpr const char* kMutablyBorrowed = "Already mutably borrowed";

// Whatever the constructor was given, every conversion runs with label
// encoding: an Encoder exists to encode strings.
const std::optional<StringEncoding> kLabel = StringEncoding::Label;

EncoderObject* self_of(PyObject* self) { return reinterpret_cast<EncoderObject*>(self); }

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

// Parses a method's one required argument.
PyObject* one_argument(const char* label, const char* const (&name)[1], PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slot[1] = {nullptr};
  args::parse_fastcall({label, name, 1}, args, nargs, kwnames, slot);
  return slot[0];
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

    Encoder record;
    PyObject* obj = cls->tp_alloc(cls, 0);
    if (!obj) throw py::PyError{};
    EncoderObject* o = self_of(obj);
    new (&o->record) Encoder(std::move(record));
    new (&o->guard) Guard();
    return obj;
  });
}

void encoder_dealloc(PyObject* self) {
  PyTypeObject* cls = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  EncoderObject* o = self_of(self);
  o->record.~Encoder();
  o->guard.~Guard();
  cls->tp_free(self);
  Py_DECREF(cls);
}

// The record holds no Python objects; only the heap type is visited, as every
// instance of a heap type must.
int encoder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}
int encoder_clear(PyObject*) { return 0; }

PyObject* encoder_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* obj = one_argument("Encoder.encode()", kObj, args, nargs, kwnames);
    EncoderObject* o = self_of(self);
    WriteLock lock(o->guard);
    if (!lock.ok()) throw Failure(PyKind::RuntimeError, kBorrowed);

    Converted converted = pyany_to_vec(obj, kLabel);
    // The record is replaced before the output is built: a failure there
    // still leaves the record of this input behind.
    o->record.encoding_info = std::move(converted.info);
    py::Ref table = arr_to_out(converted.cells, converted.out, std::nullopt);

    py::Ref cols;
    if (const auto& info = o->record.encoding_info) {
      cols = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(info->encoded_cols.size())));
      for (std::size_t i = 0; i < info->encoded_cols.size(); ++i) {
        PyObject* col = py::check(PyLong_FromUnsignedLongLong(info->encoded_cols[i]));
        PyList_SET_ITEM(cols.get(), static_cast<Py_ssize_t>(i), col);
      }
    } else {
      cols = py::Ref::borrow(Py_None);
    }
    return py::check(PyTuple_Pack(2, table.get(), cols.get()));
  });
}

PyObject* encoder_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* obj = one_argument("Encoder.decode()", kObj, args, nargs, kwnames);
    EncoderObject* o = self_of(self);
    ReadLock lock(o->guard);
    if (!lock.ok()) throw Failure(PyKind::RuntimeError, kMutablyBorrowed);

    // The fresh codes of this conversion are dropped: the table is read as
    // codes of the stored record.
    Converted converted = pyany_to_vec(obj, kLabel);
    return arr_to_out(converted.cells, converted.out, o->record.encoding_info).release();
  });
}

PyObject* encoder_getstate(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    EncoderObject* o = self_of(self);
    ReadLock lock(o->guard);
    if (!lock.ok()) throw Failure(PyKind::RuntimeError, kMutablyBorrowed);
    py::Ref state = write_state([&](StateWriter& w) { write_encoder(w, o->record); },
                                [](std::size_t n) {
                                  py::Ref b = py::Ref::steal(PyBytes_FromStringAndSize(
                                      nullptr, static_cast<Py_ssize_t>(n)));
                                  auto* buf =
                                      reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.get()));
                                  return std::pair<py::Ref, std::uint8_t*>(std::move(b), buf);
                                });
    return state.release();
  });
}

PyObject* encoder_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* state = one_argument("Encoder.__setstate__()", kState, args, nargs, kwnames);
    EncoderObject* o = self_of(self);
    // The guard comes before the type check of `state`, so a conflict is
    // reported even for a bad argument.
    WriteLock lock(o->guard);
    if (!lock.ok()) throw Failure(PyKind::RuntimeError, kBorrowed);
    PyObject* bytes = args::bytes(state, "state");

    std::span<const std::uint8_t> data(
        reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
        static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Encoder next;
    try {
      StateReader reader(data);
      next = read_encoder(reader);
    } catch (const StateError& e) {
      throw Failure(PyKind::ValueError, std::string("failed to unpickle Encoder: ") + e.what());
    }
    o->record = std::move(next);
    Py_RETURN_NONE;
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef encoder_methods[] = {
    {"encode", as_cfunction(&encoder_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, obj)\n--\n\n"},
    {"decode", as_cfunction(&encoder_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, obj)\n--\n\n"},
    {"__getstate__", &encoder_getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", as_cfunction(&encoder_setstate), METH_FASTCALL | METH_KEYWORDS,
     "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Created on first use and kept for the life of the process: a module that is
// executed again (a reload, a second import under another name) reuses it.
PyObject* encoder_type() {
  static PyObject* cls = nullptr;
  if (!cls) {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&encoder_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&encoder_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&encoder_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&encoder_clear)},
        {Py_tp_doc, const_cast<char*>("Encoder(encoding=None)\n--\n\n")},
        {Py_tp_methods, encoder_methods},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "dravik.Encoder",
        static_cast<int>(sizeof(EncoderObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    cls = PyType_FromSpec(&spec);
  }
  return cls;
}

// Adds `name` to the module's __all__, creating the list when it is missing.
void append_to_all(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) throw py::PyError{};
  py::Ref all = py::Ref::borrow(PyDict_GetItemWithError(dict, py::str("__all__").get()));
  if (!all) {
    if (PyErr_Occurred()) throw py::PyError{};
    all = py::Ref::steal(PyList_New(0));
    py::check_status(PyDict_SetItemString(dict, "__all__", all.get()));
  }
  if (!PyList_Check(all.get()))
    throw Failure(PyKind::TypeError,
                  "'" + py::type_name(all.get()) + "' object is not an instance of 'list'");
  py::check_status(PyList_Append(all.get(), py::str(name).get()));
}

int dravik_exec(PyObject* module) {
  return py::guarded<int>(-1, [&]() -> int {
    if (!PyModule_Check(module))
      throw Failure(PyKind::TypeError,
                    "'" + py::type_name(module) + "' object is not an instance of 'module'");
    PyObject* cls = py::check(encoder_type());
    py::check_status(PyModule_AddObjectRef(module, "Encoder", cls));
    append_to_all(module, "Encoder");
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

// PyMODINIT_FUNC gives the init function C linkage and default visibility,
// which the hidden-by-default build needs for the host to find it.
extern "C" PyMODINIT_FUNC PyInit_dravik(void) {
  return PyModuleDef_Init(&dravik::dravik_module);
}
