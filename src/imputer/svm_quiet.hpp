// Keeps LIBSVM's own writes to stderr out of the process's standard error.
#pragma once

namespace tesmo::svm {

// Points LIBSVM's reference to `stderr` at a stream that discards what it is
// given; changes nothing when the loaded library is not laid out as
// expected. Call once, before the first training.
void discard_libsvm_stderr();

}  // namespace tesmo::svm
