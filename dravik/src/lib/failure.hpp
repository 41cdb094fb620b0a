// The two kinds of C++ exception that leave the compute core.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace dravik {

// The Python exception class an error becomes when it leaves the library.
enum class PyKind {
  Exception,
  TypeError,
  ValueError,
  RuntimeError,
  OverflowError,
  AttributeError,
  MemoryError,
};

// An error that already carries its Python exception class and message.
class Failure : public std::exception {
 public:
  Failure(PyKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  PyKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  PyKind kind_;
  std::string message_;
};

// A broken invariant. Raised in Python as the internal-failure exception
// (derived from BaseException), after a report on standard error.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace dravik
