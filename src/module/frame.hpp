// The frame shared by every imputer class: the heap type, the object guard,
// argument parsing, fit / transform / fit_transform, the table conversion of
// each of them, the `encoding` property, pickling, and turning C++ errors into
// Python exceptions at return.
//
// An imputer plugs in with a binding struct B:
//
//   struct B {
//     using Record = ...;                          // the imputer's record; it has a field
//                                                  // std::optional<StringEncoding> string_encoding
//     static constexpr const char* kName;          // "SimpleImputerRS"
//     static constexpr const char* kModule;        // "tesmo.tesmo" (or "builtins")
//     static constexpr const char* kDoc;           // "SimpleImputerRS(encoding=None)\n--\n\n"
//     static constexpr const char* kRecordName;    // used in "failed to unpickle {}: {}"
//     static constexpr const char* kFitParam;      // "data" ("_data" for the constant imputer)
//     static constexpr std::array<const char*, N> kParams;  // constructor parameters
//     static constexpr std::size_t kRequired;      // how many of them have no default
//     static Record construct(std::span<PyObject* const> args);  // parsed, nullptr = default
//     // The record after fit on the converted table.
//     static Record fitted(const Record& current, const dravik::Converted& table);
//     // `table` is this call's alone: it may be changed (filled in place).
//     static py::Ref transform(const Record& r, dravik::Converted& table);
//     static PyMethodDef methods[];   // built from the Frame<B>::*_def() entries below
//     static PyGetSetDef getset[];
//     // with the state methods: the column count a transform must have
//     static std::size_t fitted_columns(const Record& r);
//     // optional steps, see below
//     static void before_fit();
//     static void before_fit_conversion(const Record& current);
//     static void after_fitted(const Record& current);
//     static void advise_fit(const Record& next, const dravik::Converted& table);
//     static void before_transform_conversion(const Record& r);
//   };
//
// The `encoding` property shows the record's string_encoding; the state
// methods call the record's own `void write_state(StateWriter&) const` and
// `static Record read_state(StateReader&)`. A class without them leaves their
// entries out of its tables and need not define `kRecordName`.
//
// The frame converts the table (dravik::pyany_to_vec under the record's
// string_encoding); the optional steps place a binding's own checks and
// warnings around the conversion, each throwing to end the call with nothing
// changed:
//   fit:       before_fit, [guard], before_fit_conversion, conversion, fitted,
//              after_fitted, advise_fit, [record replaced]
//   transform: [guard], before_transform_conversion, conversion, transform
//   fit_transform: fit's steps but advise_fit, then transform's, all under
//              one hold of the guard
// `before_fit` runs before the guard is taken (a warning that must come
// before the object is held, say). `fitted` and `transform` run no Python
// code before they have finished reading the table (arr_to_out at the end of
// transform may, and so may a warning after it). `after_fitted` may run
// Python code (a warning). `advise_fit` is advice on the new record that only
// a plain fit gives (a fit_transform's transform step gives its own, on the
// fills it returns); it may run Python code, and gets the table only for
// what the conversion owns (its column labels), not to read its cells.
// `before_transform_conversion` may only run Python code when it throws.
//
// The interpreter lock: the conversion and the building of the result hold
// it; `fitted` runs with it released (py::unlocked), and so does the fill step
// of transform's result (filled_result, column_filled_result), so neither may
// touch a Python object. What they read stays put meanwhile: the table is the
// call's own or pinned by the reference it holds (Converted::source), and the
// record is held through the guard, which other threads now meet: a reader
// beside a fit gets the guard's error rather than waiting for it.
//
// fit_transform converts the table once when a second conversion could not
// differ (the conversion says so, and no Python code ran since: no
// after_fitted step), and then hands the fit's table to the transform step;
// otherwise the transform step converts the table again from the start, as a
// transform call would.
//
// `fitted` returns a whole new record and the frame moves it in only when it
// succeeded, so a failed fit leaves the object exactly as it was. A
// fit_transform whose transform step fails (a warning that a filter turns
// into an error, say) puts the record it replaced back, with its categories.
// The same holds for __setstate__: the record is replaced only once fully
// decoded.
//
// Beside the record the frame keeps the categories of the last fit (the
// encoding record of its table, when that had text columns): a model's codes
// mean the fit's strings, so a transform reads its strings in the fit's codes
// and its result decodes through the fit's map, extended by the strings the
// fit did not see. fit and __setstate__ replace record and categories
// together; the state carries them after the record's fields
// (dravik::write_categories), where a reader of the fields alone ignores them.
// fit_transform's transform step converts as it did before categories were
// kept: the fit's own table, or the table converted afresh.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/guard.hpp"
#include "dravik/src/lib/state.hpp"
#include "dravik/src/python/args.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/py.hpp"
#include "dravik/src/python/pyclass.hpp"

namespace tesmo {

namespace py = dravik::py;

// What an instance of an imputer class holds.
template <class Record>
struct Fitted {
  Record record;
  // The encoding of the last fit's table; absent before any fit, after a fit
  // on a table without text columns and after restoring a state without them.
  std::optional<dravik::EncodingInfo> categories;
};

template <class B>
class Frame {
 public:
  using Record = typename B::Record;
  using Instance = py::Instance<Fitted<Record>>;

  // The class object, created on first use and kept for the life of the process.
  static PyObject* type() {
    static std::atomic<PyObject*> cls{nullptr};
    return py::made_once(cls, [] {
      static const std::string qualified = std::string(B::kModule) + "." + B::kName;
      return Instance::make_type(qualified.c_str(), B::kDoc, &tp_new, B::methods, B::getset);
    });
  }

  // A new instance holding `rec` (for constructors such as a static `zero()`).
  static PyObject* wrap(Record&& rec) {
    return Instance::create(reinterpret_cast<PyTypeObject*>(py::check(type())),
                            Fitted<Record>{std::move(rec), std::nullopt});
  }

  // --- method table entries ----------------------------------------------------
  static PyMethodDef fit_def() {
    static const std::string doc = std::string("fit($self, ") + B::kFitParam + ")\n--\n\n";
    return {"fit", py::as_cfunction(&fit), METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
  static PyMethodDef transform_def() {
    return {"transform", py::as_cfunction(&transform), METH_FASTCALL | METH_KEYWORDS,
            "transform($self, data)\n--\n\n"};
  }
  static PyMethodDef fit_transform_def() {
    return {"fit_transform", py::as_cfunction(&fit_transform), METH_FASTCALL | METH_KEYWORDS,
            "fit_transform($self, data)\n--\n\n"};
  }
  static PyMethodDef getstate_def() {
    return {"__getstate__", &getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"};
  }
  static PyMethodDef setstate_def() {
    return {"__setstate__", py::as_cfunction(&setstate), METH_FASTCALL | METH_KEYWORDS,
            "__setstate__($self, state)\n--\n\n"};
  }
  static PyGetSetDef encoding_def() {
    return {"encoding", &get_encoding, nullptr, nullptr, nullptr};
  }

  // A reader entry point of a binding (a property getter, say): f(const
  // Record&) runs with the guard held shared and returns a new reference.
  template <class F>
  static PyObject* read(PyObject* self, F&& f) {
    return py::guarded<PyObject*>(nullptr, [&] {
      return Instance::with_read(self, [&](const Fitted<Record>& held) { return f(held.record); });
    });
  }
  // A writer entry point (a property setter, say): f(Record&) runs with the
  // guard held exclusively; a conflict raises RuntimeError "Already borrowed".
  template <class F>
  static int write(PyObject* self, F&& f) {
    return py::guarded<int>(-1, [&] {
      Instance::with_write(self, [&](Fitted<Record>& held) { f(held.record); });
      return 0;
    });
  }

 private:
  static inline const char* const kData[1] = {"data"};

  static std::string label(const char* method) {
    return std::string(B::kName) + "." + method + "()";
  }

  static dravik::Converted convert(const Record& r, PyObject* data,
                                   const dravik::EncodingInfo* categories) {
    return dravik::pyany_to_vec(data, r.string_encoding, categories);
  }

  // The categories a fit keeps of its table: none when no column was text.
  // Taken from the table where the table is not used after the fit.
  static std::optional<dravik::EncodingInfo> categories_of(dravik::Converted& table, bool move) {
    if (!table.info || table.info->encoded_cols.empty()) return std::nullopt;
    if (move) return std::move(table.info);
    return table.info;
  }

  // fit's exclusive hold: a conflict here is a broken invariant of the caller's
  // program, reported as the internal failure.
  static void hold(dravik::WriteLock& lock) {
    if (!lock.ok()) throw_in_use();
  }

  // The fit steps on `held`, held exclusively by the caller; `plain` for a
  // fit call (advise_fit runs only then). Returns then(previous, table) with
  // what it replaced and the converted table, or nullptr when a second
  // conversion of `data` could differ from it.
  template <class Then>
  static decltype(auto) fit_held(Fitted<Record>& held, PyObject* data, bool plain, Then&& then) {
    const Record& record = held.record;
    if constexpr (requires { B::before_fit_conversion(record); }) B::before_fit_conversion(record);
    // On the heap: it may be given back before the transform step runs. A fit
    // encodes its table afresh: its codes become the fitted ones.
    auto table = std::make_unique<dravik::Converted>(convert(record, data, nullptr));
    bool keep = table->repeatable;
    Fitted<Record> next{py::unlocked([&] { return B::fitted(record, *table); }), std::nullopt};
    if constexpr (requires { B::after_fitted(record); }) {
      // Python code may run here, and change or free what the table read.
      B::after_fitted(record);
      keep = false;
    }
    if constexpr (requires { B::advise_fit(std::as_const(next.record), std::as_const(*table)); }) {
      if (plain) {
        B::advise_fit(std::as_const(next.record), std::as_const(*table));
        keep = false;
      }
    }
    // The encoding record is the conversion's own memory, not the caller's.
    next.categories = categories_of(*table, !keep);
    if (!keep) table.reset();
    Fitted<Record> previous = std::exchange(held, std::move(next));
    return then(previous, table.get());
  }
  // `categories`: the fitted ones, or nullptr for codes of this table's own.
  static py::Ref transform_from(const Record& r, PyObject* data, dravik::Converted* converted,
                                const dravik::EncodingInfo* categories) {
    if constexpr (requires { B::before_transform_conversion(r); })
      B::before_transform_conversion(r);
    if (converted) return B::transform(r, *converted);
    dravik::Converted table = convert(r, data, categories);
    return B::transform(r, table);
  }
  [[noreturn]] static void throw_in_use() {
    throw dravik::InternalError(std::string(py::kBorrowed) + ": " + B::kName +
                                " is in use by another call");
  }

  static PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("fit");
      static const char* const param[1] = {B::kFitParam};
      PyObject* data = py::one_argument(lbl.c_str(), param, args, nargs, kwnames);
      if constexpr (requires { B::before_fit(); }) B::before_fit();
      dravik::WriteLock lock(Instance::of(self)->guard);
      hold(lock);
      fit_held(Instance::of(self)->record, data, true, [](Fitted<Record>&, dravik::Converted*) {});
      return Py_NewRef(self);
    });
  }

  static PyObject* transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("transform");
      PyObject* data = py::one_argument(lbl.c_str(), kData, args, nargs, kwnames);
      return Instance::with_read(self, [&](const Fitted<Record>& held) {
        const dravik::EncodingInfo* categories = held.categories ? &*held.categories : nullptr;
        return transform_from(held.record, data, nullptr, categories).release();
      });
    });
  }

  static PyObject* fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("fit_transform");
      PyObject* data = py::one_argument(lbl.c_str(), kData, args, nargs, kwnames);
      if constexpr (requires { B::before_fit(); }) B::before_fit();
      dravik::WriteLock lock(Instance::of(self)->guard);
      hold(lock);
      Fitted<Record>& held = Instance::of(self)->record;
      return fit_held(held, data, false, [&](Fitted<Record>& previous, dravik::Converted* table) {
        try {
          return transform_from(std::as_const(held.record), data, table, nullptr).release();
        } catch (...) {
          held = std::move(previous);
          throw;
        }
      });
    });
  }

  static PyObject* getstate(PyObject* self, PyObject*) {
    return py::guarded<PyObject*>(nullptr, [&] {
      return Instance::with_read(self, [](const Fitted<Record>& held) {
        return py::state_bytes([&](dravik::StateWriter& w) {
                 held.record.write_state(w);
                 if (held.categories) dravik::write_categories(w, *held.categories);
               })
            .release();
      });
    });
  }

  static PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("__setstate__");
      static const char* const param[1] = {"state"};
      PyObject* state = py::one_argument(lbl.c_str(), param, args, nargs, kwnames);
      // The guard is taken before the type of `state` is checked.
      Instance::with_write(self, [&](Fitted<Record>& held) {
        Fitted<Record> next =
            py::read_state_arg(state, B::kRecordName, [&](dravik::StateReader& rd) {
              Record record = Record::read_state(rd);
              auto categories = dravik::read_categories(rd, B::fitted_columns(record));
              return Fitted<Record>{std::move(record), std::move(categories)};
            });
        held = std::move(next);
      });
      Py_RETURN_NONE;
    });
  }

  static PyObject* get_encoding(PyObject* self, void*) {
    return read(self, [](const Record& r) -> PyObject* {
      if (r.string_encoding) return PyUnicode_FromString("label");
      Py_RETURN_NONE;
    });
  }

  static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("__new__");
      std::array<PyObject*, B::kParams.size()> slots{};
      dravik::args::parse_tuple({lbl.c_str(), B::kParams, B::kRequired}, args, kwargs, slots);
      return Instance::create(
          cls, Fitted<Record>{B::construct(std::span<PyObject* const>(slots)), std::nullopt});
    });
  }
};

}  // namespace tesmo
