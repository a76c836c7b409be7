// Why the file being worked on failed, for the one line standard error gets
// for it: "varpi: PATH: REASON".
//
// Each thread works on one file at a time, so the reason is kept per
// thread. The step that refuses or fails notes it where it knows the cause
// (the check that refused, the call and the system's message); the per-file
// driver clears it when a file starts and prints it when the file fails.
// The first reason noted for a file counts: what fails after it is mostly a
// consequence. Nothing here allocates, so a reason can be noted when memory
// has run out.
#pragma once

namespace platform {

// Notes the reason, formatted as printf formats it: the check that refused
// the file, in words ("too small for a PNG"), or the name it concerns and
// what is wrong with it ("a.jpg: a symbolic link").
void note_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, followed by ": " and the system's message for `error`
// ("cannot write a.jpg: No space left on device").
void note_system_failure(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Adds to the reason noted for the file (after "; "), or notes it when
// none was: where a file went that is not where it belongs ("the old a.png
// is now at a.png.varpi-old-1"), which the user needs to know whatever
// failed first. `error`, when not 0, adds the system's message as above.
void note_also(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Notes why a read failed: the system's `error`, or, when it is 0, that the
// file at the name is no longer the one that was checked. `name` is the name
// read when it is not the file being worked on (the pair it reads), else
// null.
void note_read_failure(int error, const char* name = nullptr);

// Notes that the PNG (with `name`, the one of that name it reads) gave no
// image: the decoder's `reason` in words and its error `code`.
void note_decode_failure(unsigned code, const char* reason, const char* name = nullptr);

// Forgets the reason noted so far: a new file starts.
void clear_failure();

// The reason noted since the last clear_failure, or null when none was.
const char* failure_reason();

// Says "varpi: PATH: REASON" and a line end on standard error, in one call
// of the system and without a lock: the lines of workers that fail files at
// the same moment never mix, and a run in which every file fails (a folder
// of empty files) does not queue its workers on a lock of standard error.
void say_about(const char* path, const char* reason);

}  // namespace platform
