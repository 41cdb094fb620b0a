// Argument parsing and conversion with the library's exact TypeError texts.
//
// Every parameter may be given by position or by keyword. Parsing checks, in
// this order: too many positional arguments, unknown or repeated keywords,
// missing required parameters. Conversion failures keep their exception and
// get the note "while processing '<name>'".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dravik/src/python/py.hpp"

namespace dravik::args {

struct Signature {
  const char* label;                   // "SimpleImputerRS.fit()", "raise_if_nan_col()"
  std::span<const char* const> names;  // parameter names in order
  std::size_t required;                // the first `required` names have no default
};

// Fills `slots` (one per parameter) with borrowed references, nullptr where a
// parameter was not given. Throws PyError with a TypeError set.
void parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots);
void parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                 std::span<PyObject*> slots);

// Conversions; `o` may be nullptr (not given) where the parameter is optional.
// Each throws PyError with the note attached.
std::optional<std::string> optional_text(PyObject* o, const char* name);  // None -> absent
std::string text(PyObject* o, const char* name);
std::uint64_t u64(PyObject* o, const char* name);
std::optional<std::uint64_t> optional_u64(PyObject* o, const char* name);
double f64(PyObject* o, const char* name);
PyObject* bytes(PyObject* o, const char* name);  // borrowed; an instance of bytes

}  // namespace dravik::args
